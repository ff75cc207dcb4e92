// A stand-in for the LiveKit media server, for tests: the room service over
// Twirp and the signalling WebSocket at "/rtc". Messages are coded with npm
// @livekit/protocol and tokens checked with livekit-server-sdk's
// TokenVerifier, independently of the client's own schema. Driven by JSON
// lines on stdin; reports what happens as JSON lines on stdout.
//
//   node fake_livekit.js --key KEY --secret SECRET [--tls CERT KEY]
//
// Commands:
//   {"cmd":"twirp_reply","method":M,"json":J}             answer M with J (default: empty message)
//   {"cmd":"twirp_error","method":M,"status":N,"code":C,"msg":T}
//   {"cmd":"on_connect","send":[{"json":R,"text":B}]}     SignalResponses sent to every new /rtc socket
//   {"cmd":"send","json":R,"text":B}                       one SignalResponse to the latest socket
//   {"cmd":"send_text","data":T}                           a raw text message
//   {"cmd":"drop"}                                         destroy the latest socket's TCP connection
// Events: listening{port}, twirp{method,contentType,claims|authError,request},
//         rtc_connect{path,query,claims|authError}, signal{kind,value}, signal_error{error}, rtc_close{}
'use strict';
const http = require('http');
const https = require('https');
const fs = require('fs');
const readline = require('readline');
const { WebSocketServer } = require('ws');
const lk = require('@livekit/protocol');
const { TokenVerifier } = require('livekit-server-sdk');

const argv = process.argv.slice(2);
const opt = { key: '', secret: '', tls: null };
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--key') opt.key = argv[++i];
  else if (argv[i] === '--secret') opt.secret = argv[++i];
  else if (argv[i] === '--tls') { opt.tls = { cert: fs.readFileSync(argv[i + 1]), key: fs.readFileSync(argv[i + 2]) }; i += 2; }
}
const verifier = new TokenVerifier(opt.key, opt.secret);
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

// Request and response messages of each room-service method.
const methods = {
  CreateRoom: ['CreateRoomRequest', 'Room'],
  ListRooms: ['ListRoomsRequest', 'ListRoomsResponse'],
  DeleteRoom: ['DeleteRoomRequest', 'DeleteRoomResponse'],
  ListParticipants: ['ListParticipantsRequest', 'ListParticipantsResponse'],
  GetParticipant: ['RoomParticipantIdentity', 'ParticipantInfo'],
  RemoveParticipant: ['RoomParticipantIdentity', 'RemoveParticipantResponse'],
  MutePublishedTrack: ['MuteRoomTrackRequest', 'MuteRoomTrackResponse'],
  UpdateParticipant: ['UpdateParticipantRequest', 'ParticipantInfo'],
  UpdateSubscriptions: ['UpdateSubscriptionsRequest', 'UpdateSubscriptionsResponse'],
  UpdateRoomMetadata: ['UpdateRoomMetadataRequest', 'Room'],
  SendData: ['SendDataRequest', 'SendDataResponse'],
};
const twirpReplies = {};
let onConnect = [];
let latest = null;

async function checkToken(header) {
  const m = /^Bearer (.+)$/.exec(header || '');
  if (!m) return { authError: 'no bearer token' };
  try {
    return { claims: await verifier.verify(m[1], 0) };
  } catch (e) {
    return { authError: String(e.message || e) };
  }
}

function twirp(req, res) {
  const m = /^\/twirp\/livekit\.RoomService\/(\w+)$/.exec(req.url);
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const fail = (status, code, msg) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ code, msg }));
    };
    if (req.method !== 'POST' || !m || !methods[m[1]]) return fail(404, 'bad_route', 'no such method');
    const method = m[1];
    const auth = await checkToken(req.headers.authorization);
    let request = null;
    try {
      request = lk[methods[method][0]].fromBinary(Buffer.concat(chunks)).toJson();
    } catch (e) {
      request = { decodeError: String(e) };
    }
    out({ event: 'twirp', method, contentType: req.headers['content-type'], ...auth, request });
    if (auth.authError) return fail(401, 'unauthenticated', auth.authError);
    const plan = twirpReplies[method] || {};
    if (plan.status) return fail(plan.status, plan.code, plan.msg);
    const body = lk[methods[method][1]].fromJson(plan.json || {}).toBinary();
    res.writeHead(200, { 'Content-Type': 'application/protobuf' });
    res.end(Buffer.from(body));
  });
}

function sendSignal(ws, item) {
  const msg = lk.SignalResponse.fromJson(item.json);
  if (item.text) ws.send(msg.toJsonString());
  else ws.send(Buffer.from(msg.toBinary()));
}

const server = opt.tls ? https.createServer(opt.tls, twirp) : http.createServer(twirp);
const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', async (req, socket, head) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname !== '/rtc') return socket.destroy();
  const auth = await checkToken(req.headers.authorization);
  out({ event: 'rtc_connect', path: url.pathname, query: url.search, ...auth });
  if (auth.authError) {
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    latest = ws;
    ws.on('message', (data, isBinary) => {
      if (!isBinary) return out({ event: 'signal_error', error: 'text message' });
      try {
        const r = lk.SignalRequest.fromBinary(new Uint8Array(data));
        out({ event: 'signal', kind: r.message.case, value: r.message.value === undefined ? null :
          (typeof r.message.value === 'object' ? r.message.value.toJson() : String(r.message.value)) });
      } catch (e) {
        out({ event: 'signal_error', error: String(e) });
      }
    });
    ws.on('close', () => out({ event: 'rtc_close' }));
    for (const item of onConnect) sendSignal(ws, item);
  });
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  let c;
  try { c = JSON.parse(line); } catch (e) { out({ event: 'error', error: String(e) }); return; }
  try {
    if (c.cmd === 'twirp_reply') twirpReplies[c.method] = { json: c.json };
    else if (c.cmd === 'twirp_error') twirpReplies[c.method] = { status: c.status, code: c.code, msg: c.msg };
    else if (c.cmd === 'on_connect') onConnect = c.send || [];
    else if (c.cmd === 'send' && latest) sendSignal(latest, c);
    else if (c.cmd === 'send_text' && latest) latest.send(c.data);
    else if (c.cmd === 'drop' && latest) latest._socket.destroy();
    out({ event: 'done', cmd: c.cmd });
  } catch (e) {
    out({ event: 'error', error: String(e) });
  }
});
process.stdin.on('end', () => process.exit(0));
server.listen(0, '127.0.0.1', () => out({ event: 'listening', port: server.address().port }));
