// Uploads TOTAL bytes to PATH on one HTTP/2 connection (prior knowledge), PIECE bytes every
// INTERVAL ms, announcing the whole length first. Prints "answered STATUS BODY" when the server
// answers, or "reset CODE" when it resets the stream, or "closed" when the connection ends
// first. Gives up after LIMIT ms and prints "still sending".
//   node h2_upload.js ORIGIN PATH TOTAL PIECE INTERVAL LIMIT
const http2 = require('http2');
const [origin, path, total, piece, interval, limit] = process.argv.slice(2);
const session = http2.connect(origin);
let done = false;
const finish = (line) => {
  if (done) return;
  done = true;
  console.log(line);
  session.destroy();
  process.exit(0);
};
session.on('error', () => finish('closed'));
session.on('close', () => finish('closed'));
const req = session.request({ ':method': 'POST', ':path': path, 'content-length': total });
let status = 0;
let body = '';
req.on('response', (h) => { status = h[':status']; });
req.setEncoding('utf8');
req.on('data', (d) => { body += d; });
req.on('error', () => {});
// A reset stream ends too: only its close tells a reset from an answer.
req.on('close', () => {
  if (!status && req.rstCode) finish(`reset ${req.rstCode}`);
  else finish(`answered ${status} ${body}`);
});
let sent = 0;
const timer = setInterval(() => {
  const n = Math.min(Number(piece), Number(total) - sent);
  if (n <= 0) {
    clearInterval(timer);
    req.end();
    return;
  }
  req.write(Buffer.alloc(n, 'x'));
  sent += n;
}, Number(interval));
setTimeout(() => finish('still sending'), Number(limit));
