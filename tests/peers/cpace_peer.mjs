// The presenter's side of room pairing, written on its own from the protocol
// description (CPace on ristretto255 with SHA-512, key confirmation, resume
// proofs, browser binding and SDP binding), so tests can check the room's
// side against an independent implementation.
//
// Reads one JSON object {"requests": [...]} on stdin and prints
// {"results": [...]}, one result per request:
//   {"op":"answer","candidates":[hex],"code":"1234","binding":hex,"mode":"honest"|"identity"|"bad_encoding"}
//     -> {"replies":[{"packet":hex,"mac":hex,"room_mac":hex,"session_key":hex}]}
//        room_mac and session_key are what this presenter expects from the room
//        for that candidate (empty for the identity and bad-encoding modes).
//   {"op":"resume","key":hex,"binding":hex}
//     -> {"client_mac":hex,"server_mac":hex,"next_key":hex}
//   {"op":"binding","session_id":"..."} -> {"binding":hex}
//   {"op":"sdp_mac","key":hex,"from_room":bool,"sdp":"...","context":"..."}
//     -> {"fingerprints":["..."],"mac":hex|null}
import { ristretto255, ristretto255_hasher } from '@noble/curves/ed25519.js';
import { sha512 } from '@noble/hashes/sha2.js';
import { hmac } from '@noble/hashes/hmac.js';
import { bytesToHex, hexToBytes, concatBytes, randomBytes, utf8ToBytes } from '@noble/hashes/utils.js';

const ascii = (s) => utf8ToBytes(s);

// Protocol constants shared with the room.
const GENERATOR_DSI = ascii('CPaceRistretto255-1');
const KEY_DSI = ascii('CPaceRistretto255-2');
const ROOM_ID = ascii('mirravane-screen');
const PRESENTER_ID = ascii('mirravane-client');
const PRESENTER_CONFIRM = ascii('mirravane confirm presenter');
const ROOM_CONFIRM = ascii('mirravane confirm room side');
const PRESENTER_RESUME = ascii('mirravane resume presenter');
const ROOM_RESUME = ascii('mirravane resume room side');
const NEXT_KEY = ascii('mirravane resume key advance');
const BROWSER_BINDING_KEY = ascii('mirravane browser binding v1');
const SDP_LABEL = ascii('mirravane sdp v1');
const ROOM_ROLE = ascii('room');
const BROWSER_ROLE = ascii('browser');

const lengths = [
  [GENERATOR_DSI, 19], [KEY_DSI, 19], [ROOM_ID, 16], [PRESENTER_ID, 16],
  [PRESENTER_CONFIRM, 27], [ROOM_CONFIRM, 27], [PRESENTER_RESUME, 26], [ROOM_RESUME, 26],
  [NEXT_KEY, 28], [BROWSER_BINDING_KEY, 28], [SDP_LABEL, 16], [ROOM_ROLE, 4], [BROWSER_ROLE, 7],
];
for (const [bytes, n] of lengths) {
  if (bytes.length !== n) throw new Error(`constant of ${bytes.length} bytes, want ${n}`);
}

const Point = ristretto255.Point;
const ORDER = Point.Fn.ORDER;

const hmac32 = (key, ...parts) => hmac(sha512, key, concatBytes(...parts)).slice(0, 32);

function generator(code, sid, binding) {
  const codeBytes = ascii(code);
  // DSI, code and zero padding make up exactly one 128-byte SHA-512 block.
  const pad = (((109 - codeBytes.length) % 128) + 128) % 128;
  const h = sha512(concatBytes(
    GENERATOR_DSI, codeBytes, new Uint8Array(pad), sid,
    Uint8Array.of(16), ROOM_ID, Uint8Array.of(16), PRESENTER_ID, binding));
  return ristretto255_hasher.deriveToCurve(h);
}

function randomScalar() {
  for (;;) {
    const wide = randomBytes(64);
    let n = 0n;
    for (let i = wide.length - 1; i >= 0; i--) n = (n << 8n) | BigInt(wide[i]);
    n %= ORDER;
    if (n !== 0n) return n;
  }
}

function keys(kBytes, ya, yb) {
  const out = sha512(concatBytes(KEY_DSI, kBytes, ya, yb));
  return { confirm: out.slice(0, 32), session: out.slice(32, 64) };
}

function answerOne(candidate, code, binding, mode) {
  const sid = candidate.slice(0, 16);
  const ya = candidate.slice(16, 48);
  if (mode === 'identity') {
    // What a guesser would send: with the identity as its point, the room's
    // shared point would be the identity too, and this mac would check out.
    const zero = new Uint8Array(32);
    const k = keys(zero, ya, zero);
    return { packet: zero, mac: hmac32(k.confirm, PRESENTER_CONFIRM, candidate, zero),
             room_mac: new Uint8Array(0), session_key: new Uint8Array(0) };
  }
  if (mode === 'bad_encoding') {
    // Not canonical: the field element is 2^255 - 1, above the prime.
    const packet = hexToBytes('ff'.repeat(31) + '7f');
    return { packet, mac: randomBytes(32), room_mac: new Uint8Array(0),
             session_key: new Uint8Array(0) };
  }
  const g = generator(code, sid, binding);
  const y = randomScalar();
  const packet = g.multiply(y).toBytes();
  const shared = Point.fromBytes(ya).multiply(y);
  const k = keys(shared.toBytes(), ya, packet);
  return {
    packet,
    mac: hmac32(k.confirm, PRESENTER_CONFIRM, candidate, packet),
    room_mac: hmac32(k.confirm, ROOM_CONFIRM, candidate, packet),
    session_key: k.session,
  };
}

// Unicode White_Space.
const WHITE = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const TRIM = new RegExp(`^[${WHITE}]+|[${WHITE}]+$`, 'gu');
const RUNS = new RegExp(`[${WHITE}]+`, 'u');

function fingerprints(sdp) {
  const seen = [];
  for (const raw of sdp.split('\n')) {
    const line = raw.replace(TRIM, '');
    if (!line.startsWith('a=fingerprint:')) continue;
    const rest = line.slice('a=fingerprint:'.length).replace(TRIM, '');
    const tokens = rest === '' ? [] : rest.split(RUNS);
    if (tokens.length !== 2) continue;
    const lowerAscii = tokens[0].replace(/[A-Z]/g, (c) => c.toLowerCase());
    const upperAscii = tokens[1].replace(/[a-z]/g, (c) => c.toUpperCase());
    const entry = `${lowerAscii} ${upperAscii}`;
    if (!seen.includes(entry)) seen.push(entry);
  }
  return seen;
}

function be32(n) {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setUint32(0, n, false);
  return b;
}

function handle(req) {
  switch (req.op) {
    case 'answer': {
      const binding = hexToBytes(req.binding);
      const replies = req.candidates.map((hex) => {
        const r = answerOne(hexToBytes(hex), req.code, binding, req.mode ?? 'honest');
        return { packet: bytesToHex(r.packet), mac: bytesToHex(r.mac),
                 room_mac: bytesToHex(r.room_mac), session_key: bytesToHex(r.session_key) };
      });
      return { replies };
    }
    case 'resume': {
      const key = hexToBytes(req.key);
      const binding = hexToBytes(req.binding);
      return {
        client_mac: bytesToHex(hmac32(key, PRESENTER_RESUME, binding)),
        server_mac: bytesToHex(hmac32(key, ROOM_RESUME, binding)),
        next_key: bytesToHex(hmac32(key, NEXT_KEY, binding)),
      };
    }
    case 'binding':
      return { binding: bytesToHex(hmac32(BROWSER_BINDING_KEY, utf8ToBytes(req.session_id))) };
    case 'sdp_mac': {
      const found = fingerprints(req.sdp);
      if (found.length === 0) return { fingerprints: found, mac: null };
      const role = req.from_room ? ROOM_ROLE : BROWSER_ROLE;
      const text = utf8ToBytes(found.join('\n'));
      const context = utf8ToBytes(req.context);
      const mac = hmac32(hexToBytes(req.key), be32(SDP_LABEL.length), SDP_LABEL,
                         be32(role.length), role, be32(text.length), text,
                         be32(context.length), context);
      return { fingerprints: found, mac: bytesToHex(mac) };
    }
    default:
      throw new Error(`unknown op ${JSON.stringify(req.op)}`);
  }
}

const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const input = JSON.parse(Buffer.concat(chunks).toString('utf8'));
process.stdout.write(JSON.stringify({ results: input.requests.map(handle) }) + '\n');
