// The peer of the books benchmark: Node's own HTTP server answering, for every path, the bytes
// of the file named on the command line (the answer our server gave), so the ratio shows what
// building the records costs over sending them.
const fs = require('fs');
const http = require('http');
const body = fs.readFileSync(process.argv[2]);
const server = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'application/json', 'content-length': body.length });
  res.end(body);
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
