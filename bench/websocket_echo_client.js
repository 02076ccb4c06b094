// node-ws's own client in the shape of websocket_echo_bench: one connection,
// binary messages of one size; "round_trip" keeps one message in flight,
// "window" keeps --window in flight and sends one per echo. Each measurement
// runs --seconds after a short warm-up and prints one JSON line
// {"name", "size", "messages", "seconds"}.
'use strict';
const WebSocket = require('ws');

const args = { uri: '', seconds: '1', window: '16', sizes: '64,1048576' };
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const seconds = Number(args.seconds);
const window = Number(args.window);

const now = () => Number(process.hrtime.bigint()) / 1e9;

// Sends in_flight messages, then one per echo until the time is up; counts
// the echoes that came in that time, then waits for the rest.
function measure(ws, size, inFlight, duration) {
  return new Promise((resolve) => {
    const payload = Buffer.alloc(size, 0x5a);
    let counted = 0;
    let outstanding = 0;
    let end = 0;
    const start = now();
    const deadline = start + duration;
    const onMessage = () => {
      outstanding -= 1;
      if (!end) {
        counted += 1;
        if (now() < deadline) {
          ws.send(payload, { binary: true });
          outstanding += 1;
          return;
        }
        end = now();
      }
      if (outstanding === 0) {
        ws.off('message', onMessage);
        resolve({ messages: counted, seconds: end - start });
      }
    };
    ws.on('message', onMessage);
    for (let i = 0; i < inFlight; i += 1) {
      ws.send(payload, { binary: true });
      outstanding += 1;
    }
  });
}

async function main() {
  const ws = new WebSocket(args.uri, { perMessageDeflate: false });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  for (const [name, inFlight] of [['round_trip', 1], ['window', window]]) {
    for (const size of args.sizes.split(',').map(Number)) {
      await measure(ws, size, inFlight, Math.min(0.2, seconds));
      const result = await measure(ws, size, inFlight, seconds);
      process.stdout.write(JSON.stringify({ name, size, ...result }) + '\n');
    }
  }
  ws.close(1000);
}

main().catch((error) => {
  process.stderr.write(`websocket_echo_client: ${error.message}\n`);
  process.exit(1);
});
