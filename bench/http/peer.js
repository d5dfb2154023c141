// The peer of the HTTP benchmark: Node's own HTTP server answering the same JSON.
const http = require('http');
const body = JSON.stringify({ status: 'UP', version: '1.0.0' });
const server = http.createServer((req, res) => {
  if (req.url === '/api/v1/healthcheck') {
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
    res.end(body);
  } else {
    res.writeHead(404);
    res.end();
  }
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
