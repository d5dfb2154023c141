// The browsers of the STOMP fan-out benchmark: <sessions> WebSocket connections that CONNECT
// without heart-beats, SUBSCRIBE to /topic/bench and count MESSAGE frames. Prints "ready" once
// every session has its CONNECTED frame, and "done <deliveries>" once <sessions> x <messages>
// frames have arrived.
//   node fanout.mjs <node_modules dir> <ws url> <sessions> <messages>
import { createRequire } from 'module';

const [modules, url, sessionText, messageText] = process.argv.slice(2);
const WebSocket = createRequire(modules + '/')('ws');
const sessions = Number(sessionText);
const expected = sessions * Number(messageText);
const NUL = '\0';
let connected = 0;
let delivered = 0;
let opened = 0;

function open(i) {
  const ws = new WebSocket(url, ['v12.stomp'], { perMessageDeflate: false });
  ws.on('open', () => {
    ws.send(`CONNECT\naccept-version:1.2\nAuthorization:Bearer bench-${i}\nheart-beat:0,0\n\n${NUL}`);
    // Open the next one only now: a burst of a thousand handshakes is not what is measured.
    if (++opened < sessions) open(opened);
  });
  ws.on('message', (data) => {
    const text = data.toString();
    if (text.startsWith('MESSAGE')) {
      if (++delivered === expected) {
        process.stdout.write(`done ${delivered}\n`, () => process.exit(0));
      }
    } else if (text.startsWith('CONNECTED')) {
      ws.send(`SUBSCRIBE\nid:0\ndestination:/topic/bench\n\n${NUL}`);
      if (++connected === sessions) process.stdout.write('ready\n');
    }
  });
  ws.on('error', (e) => {
    process.stderr.write(`socket ${i}: ${e.message}\n`);
    process.exit(1);
  });
}
open(0);
