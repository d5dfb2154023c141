// Opens one HTTP/2 connection (prior knowledge) and asks for PATH COUNT times at once without
// ever reading the answers: the client's flow-control windows fill and stay full. Prints, per
// stream in order, "reset CODE" for a stream the server reset, else "open", after WAIT ms.
//   node h2_stall.js ORIGIN PATH COUNT WAIT
const http2 = require('http2');
const [origin, path, count, wait] = process.argv.slice(2);
// A small window, never opened again: the answer stalls after its first few kilobytes.
const session = http2.connect(origin, { settings: { initialWindowSize: 16384 } });
session.on('error', () => {});
const streams = [];
for (let i = 0; i < Number(count); i++) {
  const req = session.request({ ':path': path });
  req.on('error', () => {});
  req.pause();
  req.end();
  streams.push(req);
}
setTimeout(() => {
  console.log(streams.map((s) => (s.rstCode ? `reset ${s.rstCode}` : 'open')).join('\n'));
  session.destroy();
  process.exit(0);
}, Number(wait));
