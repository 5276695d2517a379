// A presenter app as the room sees it, written on its own from the protocol
// description: TLS 1.3 to the control port, length-framed JSON messages, the
// channel binding from the TLS exporter, and CPace and resume proofs computed
// by cpace_peer.mjs (run as a child process: it reads requests on stdin).
import tls from 'node:tls';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

export const EXPORTER_LABEL = 'EXPORTER-mirravane-control';
const HERE = path.dirname(fileURLToPath(import.meta.url));

// Runs requests through the CPace peer; returns its results in order.
export function cpace(requests) {
  const out = spawnSync(process.execPath, [path.join(HERE, 'cpace_peer.mjs')], {
    input: JSON.stringify({ requests }), encoding: 'utf8',
  });
  if (out.status !== 0) throw new Error(`cpace peer failed: ${out.stderr}`);
  return JSON.parse(out.stdout).results;
}

export function frame(message) {
  const body = Buffer.from(JSON.stringify(message), 'utf8');
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length, 0);
  return Buffer.concat([head, body]);
}

export class Presenter {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.queue = [];
    this.waiters = [];
    this.closed = false;
    this.binding = null;
    socket.on('data', (d) => { this.buffer = Buffer.concat([this.buffer, d]); this.#drain(); });
    const end = () => { this.closed = true; this.#wake(); };
    socket.on('end', end);
    socket.on('close', end);
    socket.on('error', end);
  }

  static connect(port, { host = '127.0.0.1', tlsOptions = {} } = {}) {
    return new Promise((resolve, reject) => {
      const socket = tls.connect({
        host, port, minVersion: 'TLSv1.3', rejectUnauthorized: false, ...tlsOptions,
      }, () => {
        const p = new Presenter(socket);
        p.binding = socket.exportKeyingMaterial(32, EXPORTER_LABEL);
        resolve(p);
      });
      socket.once('error', reject);
    });
  }

  #drain() {
    while (this.buffer.length >= 4) {
      const n = this.buffer.readUInt32BE(0);
      if (this.buffer.length < 4 + n) break;
      this.queue.push(JSON.parse(this.buffer.subarray(4, 4 + n).toString('utf8')));
      this.buffer = this.buffer.subarray(4 + n);
    }
    this.#wake();
  }

  #wake() { for (const w of this.waiters.splice(0)) w(); }

  // The next message; {type: '#closed'} once the room closed the connection,
  // {type: '#timeout'} when nothing came within ms.
  async next(ms = 5000, { skipHeartbeats = true } = {}) {
    const deadline = Date.now() + ms;
    for (;;) {
      while (this.queue.length) {
        const m = this.queue.shift();
        if (skipHeartbeats && m.type === 'heartbeat') continue;
        return m;
      }
      if (this.closed) return { type: '#closed' };
      const left = deadline - Date.now();
      if (left <= 0) return { type: '#timeout' };
      await new Promise((r) => { const t = setTimeout(r, left); this.waiters.push(() => { clearTimeout(t); r(); }); });
    }
  }

  // Waits for a message of the given type, skipping others; fails on close.
  async expect(type, ms = 5000) {
    for (;;) {
      const m = await this.next(ms);
      if (m.type === type) return m;
      if (m.type === '#closed' || m.type === '#timeout') {
        throw new Error(`wanted ${type}, got ${m.type}`);
      }
    }
  }

  send(message) { this.socket.write(frame(message)); }
  sendRaw(bytes) { this.socket.write(bytes); }
  end() { this.socket.end(); }
  destroy() { this.socket.destroy(); }
}

export function hello(extra = {}) {
  return {
    type: 'hello', version: { major: 1, minor: 5 }, client_os: 'TestOS 1', client_name: 'Node presenter',
    client_kind: 'desktop', video_codecs: ['vp8', 'h264'], ...extra,
  };
}

// Hello, Pake, replies for `code`; returns the room's verdict message and,
// on PakeOk, what this presenter expects (room mac, resume key).
export async function pair(p, code, helloExtra = {}) {
  p.send(hello(helloExtra));
  const pake = await p.next();
  if (pake.type !== 'pake') return { verdict: pake };
  const [res] = cpace([{ op: 'answer', candidates: pake.candidates, code, binding: p.binding.toString('hex') }]);
  p.send({ type: 'pake', replies: res.replies.map((r) => ({ packet: r.packet, mac: r.mac })) });
  const verdict = await p.next();
  let key = null;
  if (verdict.type === 'pake_ok') {
    const i = res.replies.findIndex((r) => r.room_mac === verdict.mac);
    if (i < 0) throw new Error('room confirmation does not match any candidate');
    key = res.replies[i].session_key;
  }
  return { verdict, key, candidates: pake.candidates.length };
}

// Resume proofs for `key` on this presenter's channel.
export function resumeProof(p, key) {
  const [r] = cpace([{ op: 'resume', key, binding: p.binding.toString('hex') }]);
  return r;
}
