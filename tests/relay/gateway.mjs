// A fake gateway for the relay's tests, written apart from the room's code so
// that it checks the room's signatures with its own implementation.
//
//   node gateway.mjs <scratch folder> <ports>
//
// Makes a test CA and certificates with openssl, listens on loopback in
// several modes, each on its port from <ports> (a JSON object by listener
// name, held by the test), prints one JSON event per line on stdout and takes
// one JSON command per line on stdin.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import tls from 'node:tls';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../peers/package.json', import.meta.url));
const { WebSocketServer } = require('ws');

const dir = process.argv[2];
const ports = JSON.parse(process.argv[3]);
const ENROLL_LABEL = Buffer.concat([Buffer.from('mirravane-gateway-enroll-v1'), Buffer.from([0])]);
const AUTH_LABEL = Buffer.concat([Buffer.from('mirravane-gateway-auth-v1'), Buffer.from([0])]);

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

function openssl(...args) {
  execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
}

// A P-256 key and a certificate for `name`, signed by the CA unless `self`.
function makeCert(name, san, self) {
  openssl('ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', `${name}.key`);
  const ext = `subjectAltName=${san}`;
  if (self) {
    openssl('req', '-x509', '-new', '-key', `${name}.key`, '-subj', `/CN=${name}`, '-days', '2',
      '-addext', ext, '-out', `${name}.pem`);
    return;
  }
  openssl('req', '-new', '-key', `${name}.key`, '-subj', `/CN=${name}`, '-out', `${name}.csr`);
  fs.writeFileSync(path.join(dir, `${name}.ext`), ext + '\n');
  openssl('x509', '-req', '-in', `${name}.csr`, '-CA', 'ca.pem', '-CAkey', 'ca.key',
    '-CAcreateserial', '-days', '2', '-extfile', `${name}.ext`, '-out', `${name}.pem`);
}

openssl('ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', 'ca.key');
openssl('req', '-x509', '-new', '-key', 'ca.key', '-subj', '/CN=Test CA', '-days', '2',
  '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign',
  '-out', 'ca.pem');
makeCert('good', 'DNS:localhost,IP:127.0.0.1,IP:::1', false);
makeCert('wrong', 'DNS:wrong.example,IP:10.9.9.9', false);
makeCert('self', 'DNS:localhost,IP:127.0.0.1', true);

const read = (f) => fs.readFileSync(path.join(dir, f));
const creds = (name) => ({ key: read(`${name}.key`), cert: read(`${name}.pem`) });

const conns = new Map();
let nextId = 1;
const roomKeys = new Map();  // room_id -> public key bytes

function publicKey(bytes) {
  if (bytes.length !== 65 || bytes[0] !== 4) {
    return null;
  }
  const b64 = (b) => b.toString('base64url');
  return crypto.createPublicKey({
    key: { kty: 'EC', crv: 'P-256', x: b64(bytes.subarray(1, 33)), y: b64(bytes.subarray(33)) },
    format: 'jwk',
  });
}

function verify(keyBytes, data, sigHex) {
  const key = publicKey(keyBytes);
  const sig = Buffer.from(sigHex, 'hex');
  if (!key || sig.length !== 64) {
    return false;
  }
  return crypto.verify('sha256', data, { key, dsaEncoding: 'ieee-p1363' }, sig);
}

// Checks the signature of an enroll or auth message against the nonce sent.
function check(conn, msg) {
  if (conn.nonce === undefined) {
    return null;
  }
  if (msg.type === 'enroll') {
    const pub = Buffer.from(msg.public_key, 'hex');
    conn.publicKey = pub;
    return verify(pub, Buffer.concat([ENROLL_LABEL, conn.nonce, pub]), msg.signature);
  }
  if (msg.type === 'auth') {
    const pub = roomKeys.get(msg.room_id);
    if (!pub) {
      return null;
    }
    return verify(pub, Buffer.concat([AUTH_LABEL, conn.nonce, Buffer.from(msg.room_id)]),
      msg.signature);
  }
  return null;
}

function attach(wss, listener) {
  wss.on('connection', (ws, req) => {
    const id = nextId++;
    const conn = { ws, autoPong: false };
    conns.set(id, conn);
    emit({ ev: 'conn', id, listener, path: req.url, host: req.headers.host,
      ua: req.headers['user-agent'] !== undefined });
    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        return;
      }
      const text = data.toString();
      let msg = null;
      try {
        msg = JSON.parse(text);
      } catch {
        msg = null;
      }
      const sig = msg ? check(conn, msg) : null;
      if (msg && conn.autoPong && msg.type === 'ping') {
        ws.send(JSON.stringify({ v: 1, type: 'pong' }));
      }
      emit({ ev: 'text', id, text, sig });
    });
    ws.on('close', (code) => emit({ ev: 'close', id, code }));
    ws.on('error', () => {});
  });
}

function wsServer(server, listener) {
  const wss = new WebSocketServer({ server, path: '/ws/room', maxPayload: 64 << 20 });
  attach(wss, listener);
}

// Listens on the port the test gave `name`.
function listen(server, name, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(ports[name], host, resolve);
  });
}

for (const [name, cert, extra] of [['tls', 'good', {}], ['wrongname', 'wrong', {}],
  ['untrusted', 'self', {}], ['tls12', 'good', { maxVersion: 'TLSv1.2' }]]) {
  const server = https.createServer({ ...creds(cert), ...extra });
  wsServer(server, name);
  await listen(server, name);
}
// The same gateway reached over IPv6.
const tls6 = https.createServer(creds('good'));
wsServer(tls6, 'tls6');
await listen(tls6, 'tls6', '::1');
const plain = http.createServer();
wsServer(plain, 'plain');
await listen(plain, 'plain');

const stalled = [];
const stallTcp = net.createServer((s) => { stalled.push(s); s.on('error', () => {}); });
await listen(stallTcp, 'stall_tcp');
const stallTls = tls.createServer(creds('good'), (s) => {
  stalled.push(s);
  s.on('error', () => {});
  emit({ ev: 'stalled', listener: 'stall_tls' });  // TLS done: the upgrade waits
});
await listen(stallTls, 'stall_tls');
const notFound = https.createServer(creds('good'), (req, res) => { res.writeHead(404); res.end(); });
await listen(notFound, 'http404');
// Nothing listens on ports.closed: the test holds it, so nobody else does either.

function bigBackground(size) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) {
    bytes[i] = (i * 7) & 255;
  }
  return bytes;
}

const commands = {
  send(c, cmd) { c.ws.send(cmd.text); },
  challenge(c, cmd) {
    c.nonce = Buffer.from(cmd.nonce, 'hex');
    c.ws.send(JSON.stringify({ v: 1, type: 'challenge', nonce: cmd.nonce }));
  },
  approve(c, cmd) {
    if (c.publicKey) {
      roomKeys.set(cmd.room_id, c.publicKey);
    }
    const m = { v: 1, type: 'enroll_result', state: 'approved', room_id: cmd.room_id };
    if (cmd.public_url !== undefined) {
      m.public_url = cmd.public_url;
    }
    c.ws.send(JSON.stringify(m));
  },
  trust(_c, cmd) { roomKeys.set(cmd.room_id, Buffer.from(cmd.public_key, 'hex')); },
  auto_pong(c, cmd) { c.autoPong = cmd.on; },
  ping_frame(c) { c.ws.ping(); },
  binary(c) { c.ws.send(Buffer.from([1, 2, 3])); },
  close(c) { c.ws.close(); },
  drop(c) { c.ws.terminate(); },
  stop_reading(c) { c.ws._socket.pause(); },
  big_text(c, cmd) { c.ws.send('x'.repeat(cmd.size)); },
  background(c, cmd) {
    const data = bigBackground(cmd.size).toString('hex');
    c.ws.send(JSON.stringify({ v: 1, type: 'background', sha256: cmd.sha256, ext: 'png', data }));
  },
};

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const cmd = JSON.parse(line);
  const c = conns.get(cmd.id);
  if (cmd.cmd !== 'trust' && !c) {
    emit({ ev: 'error', text: `no connection ${cmd.id}` });
    return;
  }
  commands[cmd.cmd](c, cmd);
  emit({ ev: 'done', cmd: cmd.cmd, id: cmd.id });
});
rl.on('close', () => process.exit(0));

emit({ ev: 'ready', ca: path.join(dir, 'ca.pem') });
