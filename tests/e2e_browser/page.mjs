// The browser presenter's side of pairing through the gateway, as a web page
// does it: CPace on ristretto255 (noble), HMACs with WebCrypto, the browser's
// own WebRTC for the offer and its SDP MAC, then the data channel "control".
import { ristretto255, ristretto255_hasher } from '@noble/curves/ed25519.js';
import { sha512 } from '@noble/hashes/sha2.js';

const enc = new TextEncoder();
const ascii = (s) => enc.encode(s);
const GENERATOR_DSI = ascii('CPaceRistretto255-1');
const KEY_DSI = ascii('CPaceRistretto255-2');
const ROOM_ID = ascii('mirravane-screen');
const PRESENTER_ID = ascii('mirravane-client');
const PRESENTER_CONFIRM = ascii('mirravane confirm presenter');
const ROOM_CONFIRM = ascii('mirravane confirm room side');
const BROWSER_BINDING_KEY = ascii('mirravane browser binding v1');
const SDP_LABEL = ascii('mirravane sdp v1');
const ROOM_ROLE = ascii('room');
const BROWSER_ROLE = ascii('browser');
const Point = ristretto255.Point;
const ORDER = Point.Fn.ORDER;

const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
const hex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
const unhex = (h) => Uint8Array.from(h.match(/../g) || [], (x) => parseInt(x, 16));
const be32 = (n) => { const b = new Uint8Array(4); new DataView(b.buffer).setUint32(0, n); return b; };
const equal = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

async function hmac32(key, ...parts) {
  const k = await crypto.subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-512' }, false,
    ['sign']);
  return new Uint8Array(await crypto.subtle.sign('HMAC', k, concat(...parts))).slice(0, 32);
}

function generator(code, sid, binding) {
  const c = ascii(code);
  const pad = (((109 - c.length) % 128) + 128) % 128;
  return ristretto255_hasher.deriveToCurve(sha512(concat(GENERATOR_DSI, c, new Uint8Array(pad),
    sid, Uint8Array.of(16), ROOM_ID, Uint8Array.of(16), PRESENTER_ID, binding)));
}

function scalar() {
  for (;;) {
    const wide = crypto.getRandomValues(new Uint8Array(64));
    let n = 0n;
    for (let i = wide.length - 1; i >= 0; i--) n = (n << 8n) | BigInt(wide[i]);
    n %= ORDER;
    if (n !== 0n) return n;
  }
}

async function reply(candidate, code, binding) {
  const sid = candidate.slice(0, 16);
  const ya = candidate.slice(16, 48);
  const y = scalar();
  const packet = generator(code, sid, binding).multiply(y).toBytes();
  const k = sha512(concat(KEY_DSI, Point.fromBytes(ya).multiply(y).toBytes(), ya, packet));
  const confirm = k.slice(0, 32);
  return {
    packet, mac: await hmac32(confirm, PRESENTER_CONFIRM, candidate, packet),
    roomMac: await hmac32(confirm, ROOM_CONFIRM, candidate, packet), key: k.slice(32, 64),
  };
}

function fingerprints(sdp) {
  const seen = [];
  for (const raw of sdp.split('\n')) {
    const line = raw.trim();
    if (!line.startsWith('a=fingerprint:')) continue;
    const tokens = line.slice(14).trim().split(/\s+/).filter((t) => t);
    if (tokens.length !== 2) continue;
    const entry = `${tokens[0].toLowerCase()} ${tokens[1].toUpperCase()}`;
    if (!seen.includes(entry)) seen.push(entry);
  }
  return seen;
}

async function sdpMac(key, fromRoom, sdp, context) {
  const found = fingerprints(sdp);
  if (found.length === 0) return null;
  const role = fromRoom ? ROOM_ROLE : BROWSER_ROLE;
  const text = enc.encode(found.join('\n'));
  const ctx = enc.encode(context);
  return hmac32(key, be32(SDP_LABEL.length), SDP_LABEL, be32(role.length), role,
    be32(text.length), text, be32(ctx.length), ctx);
}

const state = { replies: [], key: null, dc: null, open: false };

function send(m) {
  const text = JSON.stringify(m);
  if (state.open) state.dc.send(text); else window.toRoom(text);
}

async function offer() {
  const pc = new RTCPeerConnection({ iceServers: [], bundlePolicy: 'max-bundle' });
  state.pc = pc;
  const c = document.createElement('canvas');
  c.width = 640; c.height = 360;
  document.body.appendChild(c);
  const g = c.getContext('2d');
  let n = 0;
  setInterval(() => {
    g.fillStyle = '#808080'; g.fillRect(0, 0, 640, 360);
    g.fillStyle = '#f0f0f0'; g.fillRect((n++ * 4) % 576, 100, 64, 64);
  }, 33);
  const t = pc.addTransceiver(c.captureStream(30).getVideoTracks()[0], { direction: 'sendonly' });
  const caps = RTCRtpSender.getCapabilities('video').codecs;
  t.setCodecPreferences(caps.filter((x) => /video\/(vp8|rtx)/i.test(x.mimeType)));
  const dc = pc.createDataChannel('control');
  state.dc = dc;
  dc.onopen = () => { state.open = true; window.report({ event: 'dc-open' }); };
  dc.onmessage = (e) => fromRoom(e.data);
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
    setTimeout(resolve, 3000);
  });
  const sdp = pc.localDescription.sdp;
  const mac = await sdpMac(state.key, false, sdp, state.session);
  if (state.spoilMac) mac[0] ^= 1;
  send({ type: 'offer', sdp, mac: hex(mac) });
}

async function fromRoom(text) {
  const m = JSON.parse(text);
  if (m.type !== 'heartbeat' && m.type !== 'view') window.report({ room: m.type, message: m.message });
  if (m.type === 'pake') {
    const candidates = m.candidates.map(unhex);
    state.replies = await Promise.all(candidates.map((c) => reply(c, state.code, state.binding)));
    send({ type: 'pake', replies: state.replies.map((r) => ({ packet: hex(r.packet), mac: hex(r.mac) })) });
  } else if (m.type === 'pake_ok') {
    const mine = state.replies.find((r) => equal(r.roomMac, unhex(m.mac)));
    window.report({ event: 'pake_ok', confirmed: !!mine, resume_secs: m.resume_secs ?? null });
    if (!mine) return;
    state.key = mine.key;
    setInterval(() => send({ type: 'heartbeat' }), 1000);
    await offer();
  } else if (m.type === 'answer') {
    const mac = await sdpMac(state.key, true, m.sdp, state.session);
    window.report({ event: 'answer', mac_ok: !!mac && !!m.mac && hex(mac) === m.mac });
    await state.pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
    send({ type: 'state', state: 'sharing' });
  }
}

window.presenter = {
  async start({ code, session, spoilMac }) {
    Object.assign(state, { code, session, spoilMac: !!spoilMac });
    state.binding = await hmac32(BROWSER_BINDING_KEY, enc.encode(session));
    send({ type: 'hello', version: { major: 1, minor: 5 }, client_os: navigator.platform,
      client_name: 'Test browser', client_kind: 'browser', video_codecs: ['vp8'] });
  },
  fromRoom: (text) => fromRoom(text).catch((e) => window.report({ error: String(e) })),
  leave() { send({ type: 'bye' }); },
  // Offers again (over the data channel once it is open) with a MAC that fails.
  async reoffer() {
    const sdp = (await state.pc.createOffer()).sdp;
    const mac = await sdpMac(state.key, false, sdp, state.session);
    mac[0] ^= 1;
    send({ type: 'offer', sdp, mac: hex(mac) });
  },
};
window.report({ event: 'ready' });
