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
//   {"cmd":"twirp_reply","method":"ListRooms","metadataBytes":N}  answer with one room whose metadata is N bytes
//   {"cmd":"twirp_error","method":M,"status":N,"code":C,"msg":T}
//   {"cmd":"on_connect","send":[{"json":R,"text":B}]}     SignalResponses sent to every new /rtc socket
//   {"cmd":"on_next_connect","send":[...]}                 ... to the next new socket only, instead
//   {"cmd":"send","json":R,"text":B,"count":N}             one SignalResponse (or N of them) to the latest socket
//   {"cmd":"send_text","data":T}                           a raw text message
//   {"cmd":"drop"}                                         destroy the latest socket's TCP connection
//   {"cmd":"sfu","iceServers":[{urls,username,credential}],"headerExtensions":B}
//                                                          answer publisher offers with a werift peer
//                                                          (relay-only ICE) and confirm added tracks; with
//                                                          headerExtensions it accepts mid and rid (video)
//                                                          and mid and audio level (audio)
//   {"cmd":"auto_publish","on":B}                          confirm add-track requests (default on)
//   {"cmd":"subscriber_offer","track":{streamId,trackId}} offer the subscriber connection (a werift peer
//                                                          with "_reliable" and "_lossy" data channels) on the
//                                                          latest socket; with "track", also a send-only VP8
//                                                          track under that msid, fed with a frame every 33 ms
//   {"cmd":"sub_data","label":L,"json":P,"text":B}         one DataPacket on the subscriber channel L
//   {"cmd":"rooms","iceServers":[...]}                     keep rooms as a media server does: CreateRoom,
//                                                          ListRooms, ListParticipants, RemoveParticipant (closes
//                                                          the participant's socket; not_found for a stranger) and
//                                                          DeleteRoom (closes every socket of the room) act on
//                                                          them; a new /rtc socket joins its token's room as its
//                                                          token's identity and, without on_connect, is sent a
//                                                          join response with these ICE servers; it leaves with a
//                                                          leave request (a socket that just closes stays in the
//                                                          room, as a server keeps it for a resume)
//   {"cmd":"room_state"}                                   reports the rooms
//   {"cmd":"host_candidates","on":B}                       offer every candidate the media peers gather, host
//                                                          ones included, as a real server does (default: relay only)
//   {"cmd":"stall_join","on":B}                            accept /rtc sockets and never answer them
//   {"cmd":"stall_upgrade","on":B}                         take /rtc requests and never answer their upgrade
//   {"cmd":"restart","downMs":N}                           the server goes away: every socket is cut, every peer
//                                                          closed, every room forgotten; for N ms new sockets are
//                                                          refused; then it serves again as a fresh server (new
//                                                          room and participant SIDs; a resume gets a fresh join)
//   {"cmd":"remove","room":R,"identity":I}                 the room service removes a participant (as an
//                                                          administrator would), with its leave request
//   {"cmd":"pli","identity":I}                             the media peer of I asks for a key frame (RTCP PLI);
//                                                          reports pli_answered{identity,ms,frames} at the next
//                                                          key frame (frames: how many frames came until then)
// Rooms mode also does what a real server does with its participants: a
// token whose grant may subscribe (canSubscribe absent or true) makes the
// subscriber connection primary, and the server offers it (with "_reliable"
// and "_lossy" data channels) right after the join response; RemoveParticipant
// and DeleteRoom send the participant a leave request before closing its
// socket; a new (not resuming) socket with the identity of a connected
// participant takes its place, and the older socket gets a leave request and
// is closed.
// Events: listening{port}, rtc_stalled{identity}, rtc_upgrade_stalled{}, rtc_refused{}, restarted{}, kicked{identity}, leave_sent{identity,reason}, twirp{method,contentType,claims|authError,request},
//         rtc_connect{path,query,claims|authError}, signal{kind,value}, signal_error{error}, rtc_close{},
//         sfu_ice{state}, sfu_datachannel{label,ordered,maxRetransmits}, sfu_track{kind},
//         sfu_rtp{packets,frames,keyFrames,pictureIdsInOrder,timestampStepsOk} (every 30 frames),
//         sfu_rtp_stream{kind,mimeType,clockRate,payloadType,ssrc,packets,sequenceInOrder,timestampSteps,
//                        extensions} (every 50 packets of any track; the first 20 timestamp steps; the
//                        header extensions of the first packet as {uri: value}),
//         sfu_data{label,packet} (a DataPacket on a publisher channel), sub_ice{state},
//         sub_datachannel_open{label}, sub_track{ssrc} (the subscriber track's SSRC),
//         sub_feedback{type,fmt,senderSsrc,mediaSsrc} (RTCP feedback about the subscriber track),
//         rooms{rooms:{name:[identity]}} (rooms mode: after every change and on room_state).
// The media side keeps one werift peer per participant identity; sfu_track and
// sfu_rtp carry the identity.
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
let sfu = null;  // {iceServers}
const sfuPeers = new Map();  // identity -> {pc, fp}
const sockets = new Map();  // identity -> its latest socket
let rooms = null;  // rooms mode: name -> {sid, participants: Map(identity -> socket)}
let roomCounter = 0;
let sfuQueue = Promise.resolve();
let subPeer = null;  // the latest subscriber side's werift peer
let subChannels = {};  // its data channels by label
const subPeers = new Map();  // identity -> {pc, channels, frames}
let hostCandidates = false;
let stallJoin = false;
let stallUpgrade = false;
const stalledUpgrades = [];
let downUntil = 0;  // restart mode: sockets refused until then
let generation = 0;  // bumped by every restart: new SIDs
const plis = new Map();  // identity -> {at, frames} of the pending key-frame request

// Which gathered candidates the server offers.
function offered(c) {
  return c && (hostCandidates || / typ relay/.test(c.candidate));
}

function participantSid(identity) {
  return generation ? `PA_${generation}_${identity}` : 'PA_' + identity;
}

// A leave request, then the socket's end.
function sendLeave(ws, reason) {
  if (ws.readyState === 1) {
    sendSignal(ws, { json: { leave: { canReconnect: false, reason } } });
    out({ event: 'leave_sent', identity: ws.identity, reason });
  }
  ws.close();
}

// A VP8 frame of a few bytes in one packet: payload descriptor (S bit,
// partition 0), then a key-frame or inter-frame header byte.
function vp8Packet(werift, seq, key) {
  const { RtpPacket, RtpHeader } = werift;
  const header = new RtpHeader({ payloadType: 96, sequenceNumber: seq & 0xffff, timestamp: (seq * 3000) >>> 0,
    marker: true });
  return new RtpPacket(header, Buffer.from([0x10, key ? 0x10 : 0x11, 0x02, 0x00, 0x9d, 0x01, 0x2a, 0, 0, 0, 0]));
}

function closeSubPeer(identity) {
  const old = subPeers.get(identity);
  if (!old) return;
  if (old.frames) clearInterval(old.frames);
  old.pc.close();
  subPeers.delete(identity);
}

async function subscriberOffer(ws, trackWanted) {
  const werift = require('werift');
  const { RTCPeerConnection, MediaStreamTrack } = werift;
  const identity = ws.identity;
  closeSubPeer(identity);
  const pc = new RTCPeerConnection({ iceServers: sfu.iceServers, iceTransportPolicy: 'relay' });
  const entry = { pc, channels: {}, frames: null };
  subPeers.set(identity, entry);
  subPeer = pc;
  subChannels = entry.channels;
  pc.iceConnectionStateChange.subscribe((state) => out({ event: 'sub_ice', state, identity }));
  pc.onIceCandidate.subscribe((c) => {
    const to = sockets.get(identity);
    if (!offered(c) || !to || to.readyState !== 1) return;
    sendSignal(to, { json: { trickle: { candidateInit: JSON.stringify(c.toJSON()), target: 'SUBSCRIBER' } } });
  });
  const channels = entry.channels;
  channels._reliable = pc.createDataChannel('_reliable');
  channels._lossy = pc.createDataChannel('_lossy', { ordered: true, maxRetransmits: 1 });
  for (const dc of Object.values(channels)) {
    dc.stateChanged.subscribe((state) => { if (state === 'open') out({ event: 'sub_datachannel_open', label: dc.label }); });
  }
  if (trackWanted) {
    const track = new MediaStreamTrack({ kind: 'video' });
    const tr = pc.addTransceiver(track, { direction: 'sendonly' });
    tr.sender.streamId = trackWanted.streamId;
    tr.sender.trackId = trackWanted.trackId;
    out({ event: 'sub_track', ssrc: tr.sender.ssrc });
    tr.sender.onRtcp.subscribe((p) => {
      if (p.type !== 205 && p.type !== 206) return;
      out({ event: 'sub_feedback', type: p.type, fmt: p.feedback.count, senderSsrc: p.feedback.senderSsrc,
        mediaSsrc: p.feedback.mediaSsrc !== undefined ? p.feedback.mediaSsrc : p.feedback.mediaSourceSsrc });
    });
    let seq = 0;
    entry.frames = setInterval(() => track.writeRtp(vp8Packet(werift, seq, seq++ % 30 === 0)), 33);
  }
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  sendSignal(ws, { json: { offer: { type: 'offer', sdp: pc.localDescription.sdp } } });
}
let autoPublish = true;
let trackCounter = 0;
let onConnect = [];
let onNextConnect = null;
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
    let json = plan.json || {};
    if (rooms && !plan.json) {
      const r = roomCall(method, request);
      if (r.error) return fail(404, 'not_found', r.error);
      json = r.json;
    }
    const body = lk[methods[method][1]].fromJson(json).toBinary();
    res.writeHead(200, { 'Content-Type': 'application/protobuf' });
    res.end(Buffer.from(body));
  });
}

function roomOf(name) {
  if (!rooms.has(name)) rooms.set(name, { sid: 'RM_' + (++roomCounter), participants: new Map() });
  return rooms.get(name);
}

function reportRooms() {
  const o = {};
  for (const [name, room] of rooms) o[name] = [...room.participants.keys()];
  out({ event: 'rooms', rooms: o });
}

function leave(identity) {
  const peer = sfuPeers.get(identity);
  if (peer) peer.pc.close();
  sfuPeers.delete(identity);
  closeSubPeer(identity);
}

// The room service acting on the rooms: {json} or {error}.
function roomCall(method, req) {
  const info = (name) => ({ sid: rooms.get(name).sid, name });
  if (method === 'CreateRoom') {
    roomOf(req.name);
    reportRooms();
    return { json: info(req.name) };
  }
  if (method === 'ListRooms') {
    const names = req.names && req.names.length ? req.names : [...rooms.keys()];
    return { json: { rooms: names.filter((n) => rooms.has(n)).map(info) } };
  }
  if (method === 'ListParticipants') {
    const room = rooms.get(req.room);
    if (!room) return { error: 'room not found' };
    return { json: { participants: [...room.participants.keys()].map((identity) =>
      ({ sid: 'PA_' + identity, identity, state: 'ACTIVE' })) } };
  }
  if (method === 'RemoveParticipant') {
    const room = rooms.get(req.room);
    const ws = room && room.participants.get(req.identity);
    if (!ws) return { error: 'participant not found' };
    room.participants.delete(req.identity);
    leave(req.identity);
    sendLeave(ws, 'PARTICIPANT_REMOVED');
    reportRooms();
    return { json: {} };
  }
  if (method === 'DeleteRoom') {
    const room = rooms.get(req.room);
    if (room) {
      for (const [identity, ws] of room.participants) { leave(identity); sendLeave(ws, 'ROOM_DELETED'); }
      rooms.delete(req.room);
      reportRooms();
    }
    return { json: {} };
  }
  return { json: {} };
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
  if (Date.now() < downUntil) {
    out({ event: 'rtc_refused' });
    return socket.destroy();
  }
  const auth = await checkToken(req.headers.authorization);
  out({ event: 'rtc_connect', path: url.pathname, query: url.search, ...auth });
  if (auth.authError) {
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  if (stallUpgrade) {
    stalledUpgrades.push(socket);
    socket.on('error', () => {});
    socket.on('close', () => out({ event: 'rtc_close', identity: '' }));
    out({ event: 'rtc_upgrade_stalled' });
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    latest = ws;
    ws.identity = auth.claims && auth.claims.sub ? auth.claims.sub : '';
    if (stallJoin) {
      out({ event: 'rtc_stalled', identity: ws.identity });
      ws.on('close', () => out({ event: 'rtc_close', identity: ws.identity }));
      return;
    }
    const resuming = url.searchParams.get('reconnect') === '1';
    sockets.set(ws.identity, ws);
    let joined = null;
    if (rooms && auth.claims && auth.claims.video && auth.claims.video.room) {
      joined = roomOf(auth.claims.video.room);
      const before = joined.participants.get(ws.identity);
      if (before && before !== ws && !resuming && before.readyState === 1) {
        // One connection per identity: the newer one wins.
        out({ event: 'kicked', identity: ws.identity });
        before.kicked = true;
        leave(ws.identity);
        sendLeave(before, 'DUPLICATE_IDENTITY');
      }
      joined.participants.set(ws.identity, ws);
      reportRooms();
    }
    ws.on('message', (data, isBinary) => {
      if (!isBinary) return out({ event: 'signal_error', error: 'text message' });
      try {
        const r = lk.SignalRequest.fromBinary(new Uint8Array(data));
        if (r.message.case === 'leave') ws.left = true;
        out({ event: 'signal', kind: r.message.case, value: r.message.value === undefined ? null :
          (typeof r.message.value === 'object' ? r.message.value.toJson() : String(r.message.value)) });
        // One request at a time, in order: a candidate waits for the offer before it.
        if (sfu) sfuQueue = sfuQueue.then(() => sfuHandle(ws, r)).catch((e) => out({ event: 'error', error: String(e) }));
      } catch (e) {
        out({ event: 'signal_error', error: String(e) });
      }
    });
    ws.on('close', () => {
      out({ event: 'rtc_close', identity: ws.identity });
      if (joined && ws.left && joined.participants.get(ws.identity) === ws && rooms && rooms.get(auth.claims.video.room) === joined) {
        joined.participants.delete(ws.identity);
        leave(ws.identity);
        reportRooms();
      }
    });
    const first = onNextConnect || onConnect;
    onNextConnect = null;
    for (const item of first) sendSignal(ws, item);
    if (joined && !first.length) {
      const subscriberPrimary = auth.claims.video.canSubscribe !== false;
      sendSignal(ws, { json: { join: {
        room: { sid: joined.sid, name: auth.claims.video.room },
        participant: { sid: participantSid(ws.identity), identity: ws.identity },
        otherParticipants: [], iceServers: rooms.iceServers, subscriberPrimary } } });
      if (subscriberPrimary && sfu && !resuming) {
        sfuQueue = sfuQueue.then(() => subscriberOffer(ws)).catch((e) => out({ event: 'error', error: String(e) }));
      }
    }
  });
});

// The media side: one werift peer per socket answers the publisher's offers.
async function sfuHandle(ws, r) {
  const { RTCPeerConnection } = require('werift');
  const kind = r.message.case;
  if (kind === 'addTrack' && autoPublish) {
    const a = r.message.value;
    const track = { sid: 'TR_' + (++trackCounter), type: a.type, name: a.name, source: a.source, width: a.width,
      height: a.height, layers: a.layers, mimeType: 'video/VP8', muted: a.muted };
    sendSignal(ws, { json: { trackPublished: { cid: a.cid, track: new lk.TrackInfo(track).toJson() } } });
    return;
  }
  if (kind === 'offer') {
    // A resumed session re-offers with the same ICE credentials and keeps its
    // peer; a restarted one (new peer connection, new ufrag) gets a new peer.
    // (webrtcbin keeps one DTLS certificate per process, so the fingerprint
    // does not tell them apart.)
    const fp = (/a=ice-ufrag:(.*)/.exec(r.message.value.sdp) || [])[1];
    const identity = ws.identity;
    let sfuPeer = sfuPeers.get(identity);
    if (!sfuPeer || sfuPeer.fp !== fp) {
      if (sfuPeer) sfuPeer.pc.close();
      const pc = new RTCPeerConnection({ iceServers: sfu.iceServers, iceTransportPolicy: 'relay',
        headerExtensions: sfu.headerExtensions });
      sfuPeer = { pc, fp };
      sfuPeers.set(identity, sfuPeer);
      pc.iceConnectionStateChange.subscribe((state) => out({ event: 'sfu_ice', state }));
      pc.onIceCandidate.subscribe((c) => {
        // Relay candidates only: werift gathers host candidates even under the relay policy.
        const to = sockets.get(identity);
        if (!offered(c) || !to || to.readyState !== 1) return;
        out({ event: 'sfu_candidate', candidate: c.candidate });
        sendSignal(to, { json: { trickle: { candidateInit: JSON.stringify(c.toJSON()), target: 'PUBLISHER' } } });
      });
      pc.onDataChannel.subscribe((dc) => {
        out({ event: 'sfu_datachannel', label: dc.label, ordered: dc.ordered,
          maxRetransmits: dc.maxRetransmits === undefined ? null : dc.maxRetransmits });
        dc.onMessage.subscribe((data) => {
          let packet;
          try {
            packet = lk.DataPacket.fromBinary(new Uint8Array(Buffer.from(data))).toJson();
          } catch (e) {
            packet = { decodeError: String(e) };
          }
          out({ event: 'sfu_data', label: dc.label, packet });
        });
      });
      // Every track of the transceiver: one per rid when the offer declares
      // simulcast (werift reports only the first to the connection).
      pc.onTrack.subscribe((first) => {
        const tr = pc.getTransceivers().find((t) => t.receiver.tracks.includes(first));
        for (const track of tr ? tr.receiver.tracks : [first]) {
          if (track.watched) continue;
          track.watched = true;
          watchTrack(track);
        }
      });
      const watchTrack = (track) => {
        out({ event: 'sfu_track', kind: track.kind, identity, rid: track.rid || null });
        if (!sfuPeer.video) sfuPeer.video = track;
        // Any codec: payload type, clock, sequence and timestamp arithmetic.
        const gen = { packets: 0, seqOk: true, lastSeq: null, lastTs: null, steps: [], extensions: null };
        track.onReceiveRtp.subscribe((rtp) => {
          const h = rtp.header;
          gen.packets++;
          if (gen.lastSeq !== null && h.sequenceNumber !== ((gen.lastSeq + 1) & 0xffff)) gen.seqOk = false;
          if (gen.lastTs !== null && gen.steps.length < 20) gen.steps.push((h.timestamp - gen.lastTs) >>> 0);
          gen.lastSeq = h.sequenceNumber;
          gen.lastTs = h.timestamp;
          if (gen.extensions === null) {
            gen.extensions = {};
            const uris = {};
            for (const e of pc.remoteDescription ? (pc.remoteDescription.sdp.match(/a=extmap:\d+ \S+/g) || []) : []) {
              const [, id, uri] = /a=extmap:(\d+) (\S+)/.exec(e);
              uris[id] = uri;
            }
            for (const e of h.extensions || []) {
              gen.extensions[uris[e.id] || String(e.id)] =
                /audio-level/.test(uris[e.id] || '') ? e.payload[0] : e.payload.toString();
            }
          }
          if (gen.packets % 50 === 0) {
            const codec = track.codec || {};
            out({ event: 'sfu_rtp_stream', kind: track.kind, mimeType: codec.mimeType, clockRate: codec.clockRate,
              payloadType: h.payloadType, ssrc: h.ssrc, packets: gen.packets, sequenceInOrder: gen.seqOk,
              timestampSteps: gen.steps, extensions: gen.extensions });
          }
        });
        const st = { packets: 0, frames: 0, keyFrames: 0, lastPid: -1, pidsInOrder: true, lastTs: null, stepsOk: true };
        track.onReceiveRtp.subscribe((rtp) => {
          st.packets++;
          const p = rtp.payload;
          // VP8 payload descriptor: X, S, PID; with X the I bit and a 7- or 15-bit picture id.
          const x = (p[0] & 0x80) !== 0, start = (p[0] & 0x10) !== 0 && (p[0] & 0x07) === 0;
          let i = 1, pid = -1;
          if (x) {
            const ext = p[i++];
            if (ext & 0x80) { pid = p[i] & 0x80 ? ((p[i] & 0x7f) << 8) | p[i + 1] : p[i]; i += p[i] & 0x80 ? 2 : 1; }
          }
          if (!start) return;
          st.frames++;
          const pending = plis.get(identity);
          if (pending) pending.frames++;
          if ((p[i] & 0x01) === 0) {
            st.keyFrames++;
            if (pending) {
              plis.delete(identity);
              out({ event: 'pli_answered', identity, ms: Date.now() - pending.at, frames: pending.frames });
            }
          }
          if (pid < 0 || (st.lastPid >= 0 && pid !== ((st.lastPid + 1) & 0x7fff))) st.pidsInOrder = false;
          st.lastPid = pid;
          // 90 kHz clock: frames at 30 per second are about 3000 ticks apart.
          if (st.lastTs !== null) {
            const step = (rtp.header.timestamp - st.lastTs) >>> 0;
            if (step < 1000 || step > 90000) st.stepsOk = false;
          }
          st.lastTs = rtp.header.timestamp;
          if (st.frames % 30 === 0) {
            out({ event: 'sfu_rtp', packets: st.packets, frames: st.frames, keyFrames: st.keyFrames,
              pictureIdsInOrder: st.pidsInOrder, timestampStepsOk: st.stepsOk, identity });
          }
        });
      };
    }
    const pc = sfuPeer.pc;
    await pc.setRemoteDescription({ type: 'offer', sdp: r.message.value.sdp });
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    out({ event: 'sfu_answer', candidates: pc.localDescription.sdp.split('\r\n').filter((l) => l.startsWith('a=candidate')),
      sdp: pc.localDescription.sdp });
    sendSignal(ws, { json: { answer: { type: 'answer', sdp: pc.localDescription.sdp } } });
    return;
  }
  const sub = subPeers.get(ws.identity);
  if (kind === 'answer' && sub) {
    await sub.pc.setRemoteDescription({ type: 'answer', sdp: r.message.value.sdp });
    return;
  }
  if (kind === 'trickle' && sub && r.message.value.target === lk.SignalTarget.SUBSCRIBER) {
    await sub.pc.addIceCandidate(JSON.parse(r.message.value.candidateInit));
    return;
  }
  const sfuPeer = sfuPeers.get(ws.identity);
  if (kind === 'trickle' && sfuPeer && r.message.value.target === lk.SignalTarget.PUBLISHER) {
    await sfuPeer.pc.addIceCandidate(JSON.parse(r.message.value.candidateInit));
  }
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  let c;
  try { c = JSON.parse(line); } catch (e) { out({ event: 'error', error: String(e) }); return; }
  try {
    if (c.cmd === 'twirp_reply') {
      twirpReplies[c.method] = { json: c.metadataBytes ? { rooms: [{ name: 'big', metadata: 'x'.repeat(c.metadataBytes) }] } : c.json };
    }
    else if (c.cmd === 'twirp_error') twirpReplies[c.method] = { status: c.status, code: c.code, msg: c.msg };
    else if (c.cmd === 'on_connect') onConnect = c.send || [];
    else if (c.cmd === 'on_next_connect') onNextConnect = c.send || [];
    else if (c.cmd === 'send' && latest) for (let i = 0; i < (c.count || 1); i++) sendSignal(latest, c);
    else if (c.cmd === 'send_text' && latest) latest.send(c.data);
    else if (c.cmd === 'drop' && latest) latest._socket.destroy();
    else if (c.cmd === 'sfu') {
      // werift takes one URL per server entry.
      const iceServers = [];
      for (const s of c.iceServers) for (const urls of [].concat(s.urls)) iceServers.push({ ...s, urls });
      const { useSdesMid, useSdesRTPStreamId, useAudioLevelIndication } = require('werift');
      sfu = { iceServers, headerExtensions: c.headerExtensions ?
        { video: [useSdesMid(), useSdesRTPStreamId()], audio: [useSdesMid(), useAudioLevelIndication()] } :
        { video: [], audio: [] } };
    }
    else if (c.cmd === 'auto_publish') autoPublish = !!c.on;
    else if (c.cmd === 'rooms') {
      rooms = new Map();
      rooms.iceServers = c.iceServers || [];
    }
    else if (c.cmd === 'room_state' && rooms) reportRooms();
    else if (c.cmd === 'host_candidates') hostCandidates = !!c.on;
    else if (c.cmd === 'stall_join') stallJoin = !!c.on;
    else if (c.cmd === 'stall_upgrade') stallUpgrade = !!c.on;
    else if (c.cmd === 'restart') {
      downUntil = Date.now() + (c.downMs || 0);
      generation++;
      for (const ws of wss.clients) ws._socket.destroy();
      for (const identity of [...sfuPeers.keys()]) leave(identity);
      for (const identity of [...subPeers.keys()]) closeSubPeer(identity);
      sockets.clear();
      latest = null;
      plis.clear();
      if (rooms) {
        const ice = rooms.iceServers;
        rooms = new Map();
        rooms.iceServers = ice;
      }
      out({ event: 'restarted' });
    }
    else if (c.cmd === 'remove' && rooms) roomCall('RemoveParticipant', { room: c.room, identity: c.identity });
    else if (c.cmd === 'pli') {
      const peer = sfuPeers.get(c.identity);
      const tr = peer && peer.pc.getTransceivers().find((t) => t.kind === 'video');
      if (!peer || !peer.video || !tr) throw new Error('no video from ' + c.identity);
      plis.set(c.identity, { at: Date.now(), frames: 0 });
      tr.receiver.sendRtcpPLI(peer.video.ssrc);
    }
    else if (c.cmd === 'subscriber_offer' && latest) {
      const ws = latest;
      sfuQueue = sfuQueue.then(() => subscriberOffer(ws, c.track)).catch((e) => out({ event: 'error', error: String(e) }));
    }
    else if (c.cmd === 'sub_data') {
      const dc = subChannels[c.label || '_reliable'];
      const msg = lk.DataPacket.fromJson(c.json);
      if (!dc || dc.readyState !== 'open') out({ event: 'error', error: 'subscriber data channel is not open' });
      else if (c.text) dc.send(msg.toJsonString());
      else dc.send(Buffer.from(msg.toBinary()));
    }
    out({ event: 'done', cmd: c.cmd });
  } catch (e) {
    out({ event: 'error', error: String(e) });
  }
});
process.stdin.on('end', () => process.exit(0));
server.listen(0, '127.0.0.1', () => out({ event: 'listening', port: server.address().port }));
