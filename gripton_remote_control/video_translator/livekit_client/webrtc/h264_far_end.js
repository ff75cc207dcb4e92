// The far end of a send-only H.264 track, for tests: a werift peer that
// knows no video codec but H.264, behind a TURN relay (relay-only ICE, as
// the device's own peer). It answers one offer, trickles its relay
// candidates and takes the video apart with werift's own depacketiser into
// an H.264 byte stream, which it writes to a file from the first parameter
// set on, so that the test can decode it. Driven by JSON lines on stdin;
// reports as JSON lines on stdout.
//
//   node h264_far_end.js
//
// Commands:
//   {"cmd":"offer","sdp":S,"iceServers":[{urls,username,credential}],"out":F,"frames":N}
//        answer the offer; write the first N whole frames to file F
//   {"cmd":"candidate","candidate":C,"sdpMid":M,"sdpMLineIndex":I}
// Events: listening{port:0}, answer{sdp}, candidate{candidate,sdpMid,sdpMLineIndex}, ice{state},
//         track{kind,mimeType,payloadType}, stream{frames,keyFrames,nalTypes,payloadTypes,lost,file}
//         (once N frames are in the file; lost: packets missing from the sequence meanwhile),
//         error{error}.
'use strict';
const fs = require('fs');
const readline = require('readline');
const { RTCPeerConnection, useH264, H264RtpPayload } = require('werift');

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
let pc = null;

function watch(track, file, wanted) {
  const st = { frames: 0, keyFrames: 0, nalTypes: new Set(), payloadTypes: new Set(), writing: false, done: false,
    key: false, lastSeq: null, lost: 0 };
  let fragment;
  track.onReceiveRtp.subscribe((rtp) => {
    if (st.done) return;
    st.payloadTypes.add(rtp.header.payloadType);
    const seq = rtp.header.sequenceNumber;
    if (st.writing && st.lastSeq !== null) st.lost += (seq - st.lastSeq - 1) & 0xffff;
    st.lastSeq = seq;
    const h = H264RtpPayload.deSerialize(rtp.payload, fragment);
    fragment = h.fragment;
    if (!h.payload) return;
    // Annex B: NAL units after start codes; the unit type is the low 5 bits.
    for (let i = 0; i + 4 < h.payload.length; i++) {
      if (h.payload[i] === 0 && h.payload[i + 1] === 0 && h.payload[i + 2] === 0 && h.payload[i + 3] === 1) {
        const type = h.payload[i + 4] & 0x1f;
        st.nalTypes.add(type);
        if (type === 5) st.key = true;  // a slice of an IDR picture
        if (type === 7) st.writing = true;  // decodable from a sequence parameter set on
      }
    }
    if (!st.writing) return;
    fs.appendFileSync(file, h.payload);
    if (!rtp.header.marker) return;  // the last packet of an access unit
    st.frames++;
    if (st.key) st.keyFrames++;
    st.key = false;
    if (st.frames >= wanted) {
      st.done = true;
      out({ event: 'stream', frames: st.frames, keyFrames: st.keyFrames, nalTypes: [...st.nalTypes].sort((a, b) => a - b),
        payloadTypes: [...st.payloadTypes], lost: st.lost, file });
    }
  });
}

async function offer(c) {
  const iceServers = [];
  for (const s of c.iceServers) for (const urls of [].concat(s.urls)) iceServers.push({ ...s, urls });
  pc = new RTCPeerConnection({ iceServers, iceTransportPolicy: 'relay', codecs: { audio: [], video: [useH264()] } });
  pc.iceConnectionStateChange.subscribe((state) => out({ event: 'ice', state }));
  pc.onIceCandidate.subscribe((cand) => {
    // werift gathers host candidates even under the relay policy.
    if (!cand || !/ typ relay/.test(cand.candidate)) return;
    out({ event: 'candidate', candidate: cand.candidate, sdpMid: cand.sdpMid, sdpMLineIndex: cand.sdpMLineIndex });
  });
  pc.onTrack.subscribe((track) => {
    const codec = track.codec || {};
    out({ event: 'track', kind: track.kind, mimeType: codec.mimeType, payloadType: codec.payloadType });
    watch(track, c.out, c.frames || 30);
  });
  await pc.setRemoteDescription({ type: 'offer', sdp: c.sdp });
  await pc.setLocalDescription(await pc.createAnswer());
  out({ event: 'answer', sdp: pc.localDescription.sdp });
}

let queue = Promise.resolve();
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  let c;
  try { c = JSON.parse(line); } catch (e) { out({ event: 'error', error: String(e) }); return; }
  queue = queue.then(async () => {
    if (c.cmd === 'offer') await offer(c);
    else if (c.cmd === 'candidate' && pc) {
      await pc.addIceCandidate({ candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex });
    }
  }).catch((e) => out({ event: 'error', error: String(e) }));
});
process.stdin.on('end', () => {
  if (pc) pc.close();
  process.exit(0);
});
out({ event: 'listening', port: 0 });
