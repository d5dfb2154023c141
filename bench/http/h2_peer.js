// The peer of the HTTP/2 memory benchmark: Node's own cleartext HTTP/2 server with the same
// two routes (a 300 KB answer, and an upload that waits for its body).
const http2 = require('http2');
const big = Buffer.alloc(300000, 'b');
const server = http2.createServer({ maxSessionMemory: 1000 }, (req, res) => {
  if (req.url === '/big') {
    res.writeHead(200, { 'content-type': 'text/plain', 'content-length': big.length });
    res.end(big);
  } else if (req.url === '/wait') {
    req.on('data', () => {});
    req.on('end', () => res.end('done'));
  } else {
    res.writeHead(404);
    res.end();
  }
});
server.on('sessionError', () => {});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
