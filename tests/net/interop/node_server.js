// A websocket server on node-ws (the Debian package), for the interop tests
// of wsclient; the same protocol and modes as py_server.py, less "masked":
// prints "PORT <n>" once listening, then one line per event. Ends on SIGTERM,
// or by itself after --lifetime seconds.
'use strict';
const fs = require('fs');
const https = require('https');
const { WebSocketServer } = require('ws');

const args = { mode: 'echo', lifetime: 60 };
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

const log = (line) => process.stdout.write(line + '\n');
let port = 0;
const options = { maxPayload: 64 * 1024 * 1024 };
if (args.mode === 'path') options.path = '/chat';
if (args.mode === 'host') options.verifyClient = (info) => info.req.headers.host === `127.0.0.1:${port}`;
let listener = null;
if (args.cert) {
  listener = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) });
  options.server = listener;
} else {
  options.host = '127.0.0.1';
  options.port = 0;
}
const wss = new WebSocketServer(options);
wss.on('headers', (headers, request) => log(`REQUEST ${request.url} ${request.headers.host}`));

wss.on('connection', (ws) => {
  let count = 0;
  if (args.mode === 'greet') ws.send('hello from the server');
  ws.on('pong', () => log('PONG'));
  ws.on('message', (data, isBinary) => {
    count += 1;
    if (args.mode === 'fragment' || args.mode === 'fragment_ping') {
      const third = Math.max(1, Math.floor(data.length / 3));
      ws.send(data.subarray(0, third), { binary: isBinary, fin: false });
      if (args.mode === 'fragment_ping') ws.ping('between');
      ws.send(data.subarray(third, 2 * third), { binary: isBinary, fin: false });
      ws.send(data.subarray(2 * third), { binary: isBinary, fin: true });
    } else {
      ws.send(data, { binary: isBinary });
    }
    if (count === 1 && (args.mode === 'close_first' || args.mode === 'greet')) ws.close(1000);
    if (count === 1 && args.mode === 'close_empty') ws.close();
    if (count === 1 && args.mode === 'close_reason') ws.close(1001, 'going away: test over');
  });
  ws.on('close', (code, reason) => log(`CLOSE ${code} ${reason.toString()}`));
});

const announce = (address) => {
  port = address.port;
  log(`PORT ${port}`);
};
if (listener) {
  listener.listen(0, '127.0.0.1', () => announce(listener.address()));
} else {
  wss.on('listening', () => announce(wss.address()));
}
const end = () => process.exit(0);
process.on('SIGTERM', end);
setTimeout(end, Number(args.lifetime) * 1000);
