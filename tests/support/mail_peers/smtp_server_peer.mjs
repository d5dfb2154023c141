// An SMTP server from the npm smtp-server package, speaking JSON lines on stdin/stdout:
// announces {"port": N}, then answers {"cmd": "sessions"} with every accepted message.
// argv: node smtp_server_peer.mjs NODE_MODULES_DIR '{"secure":false,"hideSTARTTLS":false,...}'
import { createRequire } from 'module';
import path from 'path';
import fs from 'fs';
import readline from 'readline';

const require = createRequire(path.resolve(process.argv[2], 'peer.js'));
const { SMTPServer } = require('smtp-server');
const options = JSON.parse(process.argv[3] || '{}') || {};
const sessions = [];

const server = new SMTPServer({
  secure: !!options.secure,
  key: options.key ? fs.readFileSync(options.key) : undefined,
  cert: options.cert ? fs.readFileSync(options.cert) : undefined,
  hideSTARTTLS: !!options.hideSTARTTLS,
  authMethods: options.authMethods || ['PLAIN', 'LOGIN'],
  authOptional: !options.requireAuth,
  allowInsecureAuth: true,
  disabledCommands: options.disabledCommands || [],
  logger: false,
  onAuth(auth, session, callback) {
    session.authRecord = { method: auth.method, username: auth.username, password: auth.password };
    if (options.users && options.users[auth.username] !== auth.password) {
      return callback(new Error('Invalid username or password'));
    }
    callback(null, { user: auth.username });
  },
  onRcptTo(address, session, callback) {
    if (options.refuseRcpt && address.address === options.refuseRcpt) {
      const err = new Error('Mailbox unavailable');
      err.responseCode = 550;
      return callback(err);
    }
    callback();
  },
  onData(stream, session, callback) {
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => {
      sessions.push({
        mailFrom: session.envelope.mailFrom.address,
        rcptTo: session.envelope.rcptTo.map((r) => r.address),
        auth: session.authRecord || null,
        secure: !!session.secure,
        ehlo: session.hostNameAppearsAs,
        message: Buffer.concat(chunks).toString('base64'),
      });
      callback();
    });
  },
});

server.on('error', () => {});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.server.address().port }) + '\n');
});

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const request = JSON.parse(line);
  if (request.cmd === 'sessions') process.stdout.write(JSON.stringify({ sessions }) + '\n');
  else process.stdout.write(JSON.stringify({ error: 'unknown command' }) + '\n');
});
rl.on('close', () => server.close(() => process.exit(0)));
