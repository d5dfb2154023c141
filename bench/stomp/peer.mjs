// The Node.js peer of the STOMP fan-out benchmark: a plain `ws` server that answers CONNECT,
// records SUBSCRIBE and, on "go <messages>" from standard input, broadcasts that many MESSAGE
// frames to every subscriber, holding back while any socket has over 1 MiB unsent.
//   node peer.mjs <node_modules dir>      (prints its port)
import { createRequire } from 'module';
import readline from 'readline';

const [modules] = process.argv.slice(2);
const { WebSocketServer } = createRequire(modules + '/')('ws');
const NUL = '\0';
const subscribers = new Set();
let nextId = 1;

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false,
  handleProtocols: (protocols) => (protocols.has('v12.stomp') ? 'v12.stomp' : false) });
server.on('listening', () => process.stdout.write(`${server.address().port}\n`));
server.on('connection', (ws) => {
  ws.on('message', (data) => {
    const text = data.toString();
    if (text.startsWith('CONNECT')) ws.send(`CONNECTED\nversion:1.2\nheart-beat:0,0\n\n${NUL}`);
    else if (text.startsWith('SUBSCRIBE')) subscribers.add(ws);
  });
  ws.on('close', () => subscribers.delete(ws));
});

function broadcast(remaining) {
  while (remaining > 0) {
    for (const ws of subscribers) if (ws.bufferedAmount > 1 << 20) return setTimeout(() => broadcast(remaining), 1);
    const seq = remaining;
    for (const ws of subscribers) {
      const id = nextId++;
      ws.send(`MESSAGE\ndestination:/topic/bench\nsubscription:0\nmessage-id:${id}\ncontent-type:application/json\n\n` +
              `{"seq":${seq},"libraryId":1,"healthy":true}${NUL}`);
    }
    remaining--;
  }
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [word, count] = line.split(' ');
  if (word === 'go') broadcast(Number(count));
});
