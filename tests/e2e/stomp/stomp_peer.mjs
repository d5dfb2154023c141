// A browser's side of the /ws event socket, for the tests of the STOMP broker: real
// @stomp/stompjs clients and raw `ws` sockets. Each scenario prints one JSON line with what it
// saw and exits; every wait is bounded.
//
//   node stomp_peer.mjs <scenario> <ws-url> [options as JSON]
import { Client } from '@stomp/stompjs';
import { createHmac } from 'node:crypto';
import { existsSync } from 'node:fs';
import WebSocket from 'ws';

const [scenario, url, optionText] = process.argv.slice(2);
const opt = optionText ? JSON.parse(optionText) : {};
const started = Date.now();
const elapsed = () => Date.now() - started;
let finished = false;
const done = (result) => {
  if (finished) return;
  finished = true;
  // Exit only once the line is flushed: a pipe takes large writes in pieces.
  process.stdout.write(JSON.stringify(result) + '\n', () => process.exit(0));
};
setTimeout(() => done({ error: 'scenario timed out', elapsed: elapsed() }), opt.limitMs ?? 30000).unref();

// An HS256 JSON Web Token (RFC 7519) with the server's access-token claims, made the moment
// it is needed: opt.mint = {secret, userId, sub, expiresIn (seconds from now, may be negative)}.
function mintToken({ secret, userId, sub, expiresIn }) {
  const part = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
  const now = Math.floor(Date.now() / 1000);
  const input = `${part({ typ: 'JWT', alg: 'HS256' })}.${part({
    iss: 'folioark', sub, userId, isDefaultPassword: false, iat: now + Math.min(expiresIn, 0) - 1, exp: now + expiresIn,
  })}`;
  return `${input}.${createHmac('sha256', secret).update(input).digest('base64url')}`;
}

function stompClient(extra = {}) {
  const client = new Client({
    webSocketFactory: () => new WebSocket(url, ['v12.stomp']),
    connectHeaders: opt.token === undefined ? {} : { Authorization: `Bearer ${opt.token}` },
    reconnectDelay: 0,
    heartbeatIncoming: opt.heartbeatIncoming ?? 0,
    heartbeatOutgoing: opt.heartbeatOutgoing ?? 0,
    ...extra,
  });
  if (opt.mint) {
    client.beforeConnect = () => {
      client.connectHeaders = { Authorization: `Bearer ${mintToken(opt.mint)}` };
    };
  }
  return client;
}

// Subscribes to opt.destinations, reports "subscribed" on stderr, and collects MESSAGE frames
// until opt.expect have come, one whose body contains opt.until has come, the JSON arrays of
// their bodies have held opt.expectEntries entries in all, or opt.waitMs passed. With
// opt.countEntries each message is reported as its body's length and the ids of its array's
// entries instead of the body. With opt.holdMs it first stays connected that long (heart-beats only) and reports
// whether the socket survived. With opt.endOnClose a close by the server ends it at once; an
// ERROR frame always does, reporting its message and the messages received before it.
function receive() {
  const messages = [];
  let closed = null;
  let finish = () => {};
  const client = stompClient({
    onWebSocketClose: (evt) => {
      closed = { code: evt.code, at: elapsed() };
      if (opt.endOnClose) finish();
    },
    onStompError: (frame) => done({ error: frame.headers.message, messages }),
  });
  let entries = 0;
  finish = () => done({ messages, closed, entries, protocol: client.webSocket?.protocol });
  client.onConnect = (frame) => {
    const subscribe = () => {
      for (const [i, destination] of (opt.destinations ?? []).entries()) {
        client.subscribe(destination, (m) => {
          const message = {
            destination: m.headers.destination,
            subscription: m.headers.subscription,
            messageId: m.headers['message-id'],
            contentType: m.headers['content-type'],
            body: opt.countOnly || opt.countEntries ? m.body.length : m.body,
          };
          if (opt.countEntries) {
            const list = JSON.parse(m.body);
            message.ids = Array.isArray(list) ? list.map((e) => e.id) : [];
            entries += message.ids.length;
          }
          messages.push(message);
          if (messages.length >= (opt.expect ?? Infinity)) finish();
          if (entries >= (opt.expectEntries ?? Infinity)) finish();
          if (opt.until !== undefined && m.body.includes(opt.until)) finish();
        }, { id: `sub-${i}` });
      }
      process.stderr.write(`subscribed ${frame.headers['heart-beat']}\n`);
      setTimeout(finish, opt.waitMs ?? 10000);
    };
    if (opt.holdMs) {
      setTimeout(() => (closed ? finish() : subscribe()), opt.holdMs);
    } else {
      subscribe();
    }
  };
  client.activate();
}

// Runs opt.steps on an open raw socket: {send: text} | {sendSize: n, prefix: text} |
// {wait: ms} | {pause: true} | {ping} | {pong} | {binary} | {note: text} |
// {beatEvery: ms, untilServerBeats: n}: a heart-beat (an EOL) every ms until the server has sent
// n heart-beats since the step began, paced by the server's count, not by time; with
// untilReceived in place of (or beside) untilServerBeats, beating until that message has come |
// {untilReceived: text}: waits until a message holding text has come.
// `received` is what the socket has received so far; the scenario's limit bounds every wait.
async function runSteps(ws, steps, received = []) {
  const beatsOf = () => received.filter((m) => m === '\n').length;
  const has = (text) => received.some((m) => m.includes(text));
  for (const step of steps ?? []) {
    if (step.beatEvery !== undefined) {
      const target = beatsOf() + (step.untilServerBeats ?? 0);
      const done = () => beatsOf() >= target && (step.untilReceived === undefined || has(step.untilReceived));
      while (!done() && ws.readyState === WebSocket.OPEN) {
        ws.send('\n');
        await new Promise((r) => setTimeout(r, step.beatEvery));
      }
    }
    if (step.untilReceived !== undefined) {
      while (!has(step.untilReceived) && ws.readyState === WebSocket.OPEN) {
        await new Promise((r) => setTimeout(r, 20));
      }
    }
    if (step.send !== undefined) ws.send(step.send);
    if (step.sendSize !== undefined) ws.send(step.prefix + 'x'.repeat(step.sendSize - step.prefix.length));
    if (step.ping) ws.ping();
    if (step.pong) ws.pong();
    if (step.binary) ws.send(Buffer.from([1, 2, 3]));
    if (step.pause) ws._socket.pause();
    if (step.note) process.stderr.write(step.note + '\n');
    if (step.wait) await new Promise((r) => setTimeout(r, step.wait));
  }
}

// Opens a raw socket and runs opt.steps. Reports the text messages received and when the
// socket closed.
function raw() {
  const ws = new WebSocket(url, opt.protocols ?? ['v12.stomp']);
  const received = [];
  ws.on('message', (data, isBinary) => received.push(isBinary ? '<binary>' : data.toString()));
  ws.on('close', (code) => done({ received, closedAfterMs: elapsed(), code }));
  ws.on('error', () => {});
  ws.on('open', async () => {
    await runSteps(ws, opt.steps, received);
    done({ received, open: ws.readyState === WebSocket.OPEN, protocol: ws.protocol, at: elapsed() });
  });
}

// Opens opt.count raw sockets, each running opt.steps, and reports, once the server has closed
// every one of them or opt.waitMs passed, how many opened and how many the server closed.
// Writes "opened <n>" on stderr once every socket has run its steps. With opt.localAddresses the
// sockets come from those addresses in turn. With opt.resumeFile, paused
// sockets read again once that file exists (looked for every 50 ms): a paused socket cannot see
// the server close it.
function many() {
  let opened = 0;
  let stepped = 0;
  let closed = 0;
  const sockets = [];
  const finish = () => done({ opened, closed, at: elapsed() });
  if (opt.resumeFile) {
    const look = setInterval(() => {
      if (!existsSync(opt.resumeFile)) return;
      clearInterval(look);
      for (const ws of sockets) ws._socket?.resume();
    }, 50);
    look.unref();
  }
  for (let i = 0; i < opt.count; ++i) {
    // Spread over opt.localAddresses (loopback ones), as one account's many devices would be.
    const from = opt.localAddresses ? { localAddress: opt.localAddresses[i % opt.localAddresses.length] } : {};
    const ws = new WebSocket(url, opt.protocols ?? ['v12.stomp'], from);
    sockets.push(ws);
    ws.on('error', () => {});
    ws.on('close', () => {
      if (++closed === opt.count) finish();
    });
    ws.on('open', async () => {
      ++opened;
      await runSteps(ws, opt.steps);
      if (++stepped === opt.count) process.stderr.write(`opened ${opened}\n`);
    });
  }
  setTimeout(finish, opt.waitMs ?? 10000);
}

if (scenario === 'receive') receive();
else if (scenario === 'raw') raw();
else if (scenario === 'many') many();
else done({ error: `unknown scenario ${scenario}` });
