// Sends several requests at once on one HTTP/2 connection (prior knowledge) and prints
// "status path" per answer in request order. curl 7.88 cannot reuse such a connection.
const http2 = require('http2');
const [origin, ...paths] = process.argv.slice(2);
const session = http2.connect(origin);
session.on('error', (e) => { console.error(e.message); process.exit(1); });
if (paths.length === 0) {
  // No request: report how the server ends an idle connection.
  session.on('goaway', (code) => console.log(`goaway ${code}`));
  session.on('close', () => { console.log('closed'); process.exit(0); });
  setTimeout(() => { console.log('still open'); process.exit(1); }, 10000);
  return;
}
Promise.all(paths.map((p) => new Promise((resolve, reject) => {
  const req = session.request({ ':path': p });
  let status = 0;
  let body = '';
  req.on('response', (h) => { status = h[':status']; });
  req.setEncoding('utf8');
  req.on('data', (d) => { body += d; });
  req.on('end', () => resolve(`${status} ${p} ${body}`));
  req.on('error', reject);
  req.end();
}))).then((lines) => {
  console.log(lines.join('\n'));
  session.close();
}).catch((e) => { console.error(e.message); process.exit(1); });
