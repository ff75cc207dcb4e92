// A stand-in for the cloud remote-control service, for tests. Driven by JSON
// lines on stdin; reports what happens as JSON lines on stdout.
//
//   node fake_cloud.js [--tls CERT KEY] [--raw] [--hang] [--held]
//
// Default: the npm socket.io server (EIO3 allowed). The device's URL names
// neither EIO nor transport, so an upgrade pre-listener adds transport=websocket.
// --raw: a bare npm `ws` server for frames socket.io never sends.
// --hang: a TCP listener that accepts and never answers.
// --held (socket.io mode): connections are accepted and wait, unanswered, until
//   {"cmd":"release"}; then they and all later ones reach the server (a slow service).
//
// Commands (socket.io mode):
//   {"cmd":"push","sid":S,"envelope":E,"ack":true,"timeoutMs":N,"tag":T,"event":"DATA"}
//     (without "ack", "count":N emits it N times)
//   {"cmd":"acks","plan":[{"delayMs":N},{"omit":true},{"reply":R}]}  next DATA acks, in order
//   {"cmd":"drop","sid":S}                   destroy the TCP connection
//   {"cmd":"disconnection","sid":S,"arg":A}  emit "disconnection"
//   {"cmd":"raw","sid":S,"data":"1"}         an engine message packet ("4" + data, so "41")
//   {"cmd":"release"}                        (--held) let the waiting connections through
// Commands (raw mode): {"cmd":"send","text":T} {"cmd":"binary"} {"cmd":"wsping"} {"cmd":"close"}
//                      {"cmd":"destroy"}
// Events: listening{port}, held{} (--held: a connection waits), connection{sid,id,url,query}, data{sid,envelope,ack},
//         acked{sid} (an answer to the device went out), ack{tag,err,reply}, disconnect{sid,reason}, message{text}, pong{}, close{}
'use strict';
const http = require('http');
const https = require('https');
const net = require('net');
const fs = require('fs');
const readline = require('readline');

const argv = process.argv.slice(2);
const opt = { tls: null, raw: false, hang: false, held: false };
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--tls') { opt.tls = { cert: fs.readFileSync(argv[i + 1]), key: fs.readFileSync(argv[i + 2]) }; i += 2; }
  else if (argv[i] === '--raw') opt.raw = true;
  else if (argv[i] === '--hang') opt.hang = true;
  else if (argv[i] === '--held') opt.held = true;
}

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const commands = [];
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  let c;
  try { c = JSON.parse(line); } catch (e) { out({ event: 'error', error: String(e) }); return; }
  for (const h of commands) h(c);
});
process.stdin.on('end', () => process.exit(0));

function listen(server) {
  server.listen(0, '127.0.0.1', () => out({ event: 'listening', port: server.address().port }));
}

function ackEnvelope(env) {
  const sender = env && env.header && env.header.sender ? env.header.sender : 'UNKNOWN';
  return {
    header: { message_type: 'acknowledgement', sender: 'service', destination: [sender], date_send: new Date().toString() },
    business_message: null,
    acknowledgement_message: { status: 0, text: 'Ack' },
  };
}

if (opt.hang) {
  const sockets = [];
  const server = net.createServer((s) => { sockets.push(s); out({ event: 'connection' }); });
  listen(server);
} else if (opt.raw) {
  const { WebSocketServer } = require('ws');
  const server = opt.tls ? https.createServer(opt.tls) : http.createServer();
  const wss = new WebSocketServer({ server });
  let current = null;
  wss.on('connection', (ws, req) => {
    current = ws;
    out({ event: 'connection', url: req.url });
    ws.on('message', (data, isBinary) => out({ event: 'message', text: data.toString(), binary: isBinary }));
    ws.on('pong', () => out({ event: 'pong' }));
    ws.on('close', () => out({ event: 'close' }));
  });
  commands.push((c) => {
    if (!current) return;
    if (c.cmd === 'send') current.send(c.text);
    else if (c.cmd === 'binary') current.send(Buffer.from([1, 2, 3]), { binary: true });
    else if (c.cmd === 'wsping') current.ping();
    else if (c.cmd === 'close') current.close(1000, 'bye');
    else if (c.cmd === 'destroy') current.terminate();
  });
  listen(server);
} else {
  const { Server } = require('socket.io');
  const server = opt.tls ? https.createServer(opt.tls) : http.createServer();
  server.prependListener('upgrade', (req) => {
    if (req.url.startsWith('/socket.io/') && !/[?&]transport=/.test(req.url)) {
      req.url += req.url.includes('?') ? (req.url.endsWith('&') || req.url.endsWith('?') ? '' : '&') : '?';
      req.url += 'transport=websocket';
    }
  });
  const io = new Server(server, { allowEIO3: true, transports: ['websocket'], pingInterval: 25000, pingTimeout: 60000 });
  const sockets = new Map();
  let plan = [];
  io.on('connection', (socket) => {
    const sid = socket.conn.id;
    sockets.set(sid, socket);
    out({ event: 'connection', sid, id: socket.id, url: socket.request.url, query: socket.handshake.query });
    socket.on('DATA', (env, ack) => {
      out({ event: 'data', sid, envelope: env, ack: typeof ack === 'function' });
      if (typeof ack !== 'function') return;
      const step = plan.length ? plan.shift() : {};
      if (step.omit) return;
      const reply = 'reply' in step ? step.reply : ackEnvelope(env);
      const send = () => { out({ event: 'acked', sid }); ack(reply); };
      if (step.delayMs) setTimeout(send, step.delayMs); else send();
    });
    socket.on('disconnect', (reason) => { sockets.delete(sid); out({ event: 'disconnect', sid, reason }); });
  });
  // A front door that holds connections until released, then splices them
  // to the server on its own port.
  let front = null;
  if (opt.held) {
    const waiting = [];
    let open = false;
    const splice = (s) => {
      const back = net.connect(server.address().port, '127.0.0.1');
      s.pipe(back).pipe(s);
      s.on('error', () => back.destroy());
      back.on('error', () => s.destroy());
      s.on('close', () => back.destroy());
      back.on('close', () => s.destroy());
    };
    front = net.createServer((s) => {
      if (open) return splice(s);
      waiting.push(s);
      s.on('error', () => {});
      out({ event: 'held' });
    });
    commands.push((c) => {
      if (c.cmd !== 'release') return;
      open = true;
      for (const s of waiting.splice(0)) if (!s.destroyed) splice(s);
      out({ event: 'released' });
    });
  }
  commands.push((c) => {
    if (c.cmd === 'release') return;
    if (c.cmd === 'acks') { plan = c.plan.slice(); out({ event: 'acks' }); return; }
    const socket = sockets.get(c.sid) || [...sockets.values()].pop();
    if (!socket) { out({ event: 'error', error: 'no such socket', cmd: c.cmd }); return; }
    if (c.cmd === 'push') {
      if (c.ack) {
        socket.timeout(c.timeoutMs || 5000).emit(c.event || 'DATA', c.envelope, (err, reply) =>
          out({ event: 'ack', tag: c.tag, err: err ? String(err) : null, reply: reply === undefined ? null : reply }));
      } else {
        for (let i = 0; i < (c.count || 1); i++) socket.emit(c.event || 'DATA', c.envelope);
        out({ event: 'pushed', tag: c.tag });
      }
    } else if (c.cmd === 'drop') socket.request.socket.destroy();
    else if (c.cmd === 'disconnection') socket.emit('disconnection', c.arg);
    else if (c.cmd === 'raw') socket.conn.write(c.data);
  });
  if (front) {
    server.listen(0, '127.0.0.1', () => listen(front));
  } else {
    listen(server);
  }
}
