// End-to-end scenarios of the control port: the test program runs the real
// server over a temporary data directory; an independent presenter talks to
// it. Each scenario checks the messages, the audit lines and the events.
//   node scenarios.mjs <control_harness> [scenario-name...]
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { createHash, randomBytes } from 'node:crypto';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { Presenter, pair, hello, resumeProof, frame } from '../peers/presenter.mjs';

const HARNESS = process.argv[2];
const ONLY = process.argv.slice(3);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Harness {
  static async start({ config = {}, args = [] } = {}) {
    const h = new Harness();
    h.dir = mkdtempSync(path.join(os.tmpdir(), 'control-scenario-'));
    h.data = path.join(h.dir, 'data');
    h.codeFile = path.join(h.dir, 'code');
    spawnSync('mkdir', ['-p', h.data]);
    // Pairing in time is not under test here (but in its own scenario): a
    // loaded machine may take seconds for the presenter's key exchange.
    writeFileSync(path.join(h.data, 'config.json'), JSON.stringify({
      timeouts: { pairing_secs: 60, heartbeat_secs: 10, not_sharing_secs: 120 }, ...config,
    }));
    h.events = [];
    h.stderr = '';
    h.proc = spawn(HARNESS, ['--data-dir', h.data, '--code-file', h.codeFile, ...args],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    let partial = '';
    h.proc.stdout.on('data', (d) => {
      partial += d.toString();
      const lines = partial.split('\n');
      partial = lines.pop();
      for (const l of lines) if (l.trim()) h.events.push(JSON.parse(l));
    });
    h.proc.stderr.setEncoding('utf8');  // a character split between chunks stays whole
    h.proc.stderr.on('data', (d) => { h.stderr += d; });
    const listening = await h.waitEvent((e) => e.event === 'listening');
    h.port = listening.port;
    await h.waitFor(() => existsSync(h.codeFile));
    return h;
  }

  async waitFor(pred, ms = 8000) {
    const end = Date.now() + ms;
    for (;;) {
      const v = pred();
      if (v) return v;
      if (Date.now() > end) throw new Error(`timed out waiting; events: ${JSON.stringify(this.events)}`);
      await sleep(20);
    }
  }
  waitEvent(pred, ms) { return this.waitFor(() => this.events.find(pred), ms); }
  // A line on stderr may come after the audit line or the message it precedes.
  waitStderr(re, ms) { return this.waitFor(() => re.test(this.stderr), ms); }
  code() { return readFileSync(this.codeFile, 'utf8').trim(); }
  audit() {
    const f = path.join(this.data, 'logs', 'audit.jsonl');
    if (!existsSync(f)) return [];
    return readFileSync(f, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  }
  auditOf(event) { return this.audit().filter((a) => a.event === event); }
  waitAudit(event, pred = () => true, ms) {
    return this.waitFor(() => this.auditOf(event).find(pred), ms);
  }
  command(line) { this.proc.stdin.write(line + '\n'); }
  eventNames() { return this.events.map((e) => e.event).filter((n) => n !== 'code' && n !== 'binding' && n !== 'listening'); }
  // The room's thread stops with presenters still connected, and the program
  // ends on its own.
  async stop() {
    this.proc.stdin.end('quit\n');
    await new Promise((r) => { if (this.proc.exitCode !== null) r(); else this.proc.on('exit', r); });
    rmSync(this.dir, { recursive: true, force: true });
    assert.equal(this.proc.exitCode, 0, `the test program's exit; stderr: ${this.stderr}`);
  }
}

function wrongReplies(n) {
  return Array.from({ length: n }, () => ({ packet: randomBytes(32).toString('hex'), mac: randomBytes(32).toString('hex') }));
}

// One wrong-code attempt; returns the room's verdict.
async function wrongAttempt(h) {
  const p = await Presenter.connect(h.port);
  p.send(hello());
  const first = await p.next();
  if (first.type !== 'pake') { p.destroy(); return first; }
  p.send({ type: 'pake', replies: wrongReplies(first.candidates.length) });
  const verdict = await p.next();
  p.destroy();
  return verdict;
}

function rawConnect(port, localAddress = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const s = net.connect({ port, host: '127.0.0.1', localAddress }, () => resolve(s));
    s.once('error', reject);
  });
}
const closedSoon = (s, ms) => new Promise((resolve) => {
  const t = setTimeout(() => resolve(false), ms);
  s.on('close', () => { clearTimeout(t); resolve(true); });
});

async function pairedPresenter(h, helloExtra = {}) {
  const p = await Presenter.connect(h.port);
  const r = await pair(p, h.code(), helloExtra);
  assert.equal(r.verdict.type, 'pake_ok', JSON.stringify(r.verdict));
  return { p, ...r };
}

const scenarios = [
  ['pair and share', {}, async (h) => {
    const { p, verdict } = await pairedPresenter(h);
    assert.equal(verdict.token.length, 64);
    assert.deepEqual(verdict.video_codecs, ['vp8', 'h264']);
    assert.equal(verdict.resume_secs, undefined);
    await h.waitEvent((e) => e.event === 'paired');
    const paired = h.events.find((e) => e.event === 'paired');
    assert.deepEqual(paired, { event: 'paired', name: 'Node presenter', os: 'TestOS 1', ip: '127.0.0.1', codec: 'vp8', kind: 'desktop' });
    p.send({ type: 'state', state: 'sharing' });
    await h.waitEvent((e) => e.event === 'state' && e.state === 'presenting');
    p.send({ type: 'offer', sdp: 'v=0\r\n' });
    const answer = await p.expect('answer');
    assert.match(answer.sdp, /answer/);
    assert.equal(answer.mac, undefined);
    h.command('view 1280 720');
    assert.deepEqual(await p.expect('view'), { type: 'view', width: 1280, height: 720 });
    p.send({ type: 'bye' });
    assert.equal((await p.next()).type, '#closed');  // no Bye back after the presenter's own
    await h.waitEvent((e) => e.event === 'ended');
    assert.deepEqual(h.eventNames(), ['paired', 'state', 'state', 'ended']);
    assert.equal(h.events.find((e) => e.event === 'ended').reason, 'client_left');
    const ok = h.auditOf('paired')[0];
    assert.equal(ok.conn, 1);
    assert.equal(ok.ip, '127.0.0.1');
    assert.equal(ok.client_name, 'Node presenter');
    assert.equal(ok.client_version, '1.5');
    assert.equal(h.auditOf('state')[0].state, 'presenting');
    const ended = await h.waitAudit('session_ended');
    assert.equal(ended.reason, 'client_left');
    assert.equal(typeof ended.duration_secs, 'number');
  }],

  ['wrong version', {}, async (h) => {
    const p = await Presenter.connect(h.port);
    p.send(hello({ version: { major: 2, minor: 0 } }));
    const err = await p.next();
    assert.deepEqual(err, { type: 'error', code: 'incompatible_version',
      message: 'This room uses protocol 1.5 and the client uses 2.0. Update the room server.' });
    assert.equal((await p.next()).type, 'bye');
    assert.equal((await p.next()).type, '#closed');
    const failed = await h.waitAudit('pairing_failed');
    assert.equal(failed.reason, 'incompatible_version');
    assert.equal(failed.client_version, '2.0');
    assert.deepEqual(h.eventNames(), []);
  }],

  ['no common codec', {}, async (h) => {
    const p = await Presenter.connect(h.port);
    p.send(hello({ video_codecs: [], client_kind: 'mobile' }));
    const err = await p.next();
    assert.equal(err.code, 'no_common_codec');
    assert.equal(err.message, 'No video format in common: this device can send none, and this room can show vp8, h264.');
    assert.equal((await p.next()).type, 'bye');
    assert.equal((await h.waitAudit('pairing_failed')).reason, 'no_common_codec');
    await h.waitStderr(/control: 127\.0\.0\.1: refused: No video format in common/);
  }],

  ['five wrong codes lock the address out', {}, async (h) => {
    for (let i = 1; i <= 4; i++) {
      assert.deepEqual(await wrongAttempt(h), { type: 'pake_fail', reason: 'wrong_code' });
    }
    assert.deepEqual(await wrongAttempt(h), { type: 'pake_fail', reason: 'wrong_code', retry_after_secs: 60 });
    const locked = await wrongAttempt(h);
    assert.equal(locked.reason, 'locked_out');
    assert.ok(locked.retry_after_secs > 0 && locked.retry_after_secs <= 60);
    await h.waitFor(() => h.auditOf('pairing_failed').length === 6);
    const f = h.auditOf('pairing_failed');
    assert.deepEqual(f.map((a) => a.reason), ['wrong_code', 'wrong_code', 'wrong_code', 'wrong_code', 'wrong_code', 'locked_out']);
    assert.equal(f[4].locked_out_secs, 60);
    assert.equal(f[3].locked_out_secs, undefined);
    await h.waitStderr(/control: 127\.0\.0\.1: wrong code; locked out for 60 s/);
    // The right code is refused too while locked out.
    const p = await Presenter.connect(h.port);
    const r = await pair(p, h.code());
    assert.equal(r.verdict.reason, 'locked_out');
    p.destroy();
  }],

  ['twenty wrong codes replace the code', { args: ['--max-failures', '1000'] }, async (h) => {
    const before = h.code();
    for (let i = 0; i < 20; i++) {
      assert.deepEqual(await wrongAttempt(h), { type: 'pake_fail', reason: 'wrong_code' });
    }
    const rotated = await h.waitAudit('code_rotated');
    assert.equal(rotated.reason, 'too_many_wrong_codes');
    assert.equal(rotated.ip, '127.0.0.1');
    await h.waitEvent((e) => e.event === 'code_replaced');
    await h.waitFor(() => h.code() !== before);
    assert.deepEqual(h.eventNames(), ['code_replaced']);
    // The new code pairs at once; the old one is not kept for a grace period.
    const p = await Presenter.connect(h.port);
    const r = await pair(p, h.code());
    assert.equal(r.candidates, 1);
    assert.equal(r.verdict.type, 'pake_ok');
    p.destroy();
  }],

  ['two presenters with the right code at once', {}, async (h) => {
    const [a, b] = await Promise.all([Presenter.connect(h.port), Presenter.connect(h.port)]);
    const results = await Promise.all([pair(a, h.code()), pair(b, h.code())]);
    const kinds = results.map((r) => r.verdict.type).sort();
    assert.deepEqual(kinds, ['busy', 'pake_ok']);
    await h.waitFor(() => h.auditOf('pairing_failed').length === 1 && h.auditOf('paired').length === 1);
    assert.equal(h.auditOf('pairing_failed')[0].reason, 'busy');
    a.destroy(); b.destroy();
  }],

  ['nine idle sockets', {}, async (h) => {
    // One host holds two permits at most; its third connection is refused
    // like a ninth, and the other hosts still find theirs.
    const socks = [];
    for (let i = 0; i < 2; i++) socks.push(await rawConnect(h.port));
    await sleep(100);
    const third = await rawConnect(h.port);
    assert.ok(await closedSoon(third, 1000), 'a third connection from one host is closed at once');
    const refused = await h.waitAudit('refused');
    assert.deepEqual([refused.ip, refused.reason, refused.conn], ['127.0.0.1', 'too_many_pairing', undefined]);
    for (const host of ['127.0.0.2', '127.0.0.3', '127.0.0.4']) {
      for (let i = 0; i < 2; i++) socks.push(await rawConnect(h.port, host));
    }
    await sleep(100);
    const ninth = await rawConnect(h.port, '127.0.0.5');
    assert.ok(await closedSoon(ninth, 1000), 'the ninth connection is closed at once');
    await h.waitAudit('refused', (a) => a.ip === '127.0.0.5');
    // A flood of refused connections is recorded once per host and minute.
    for (let i = 0; i < 20; i++) {
      const s = await rawConnect(h.port, i % 2 ? '127.0.0.1' : '127.0.0.5');
      assert.ok(await closedSoon(s, 1000));
    }
    // The eight run out of their time to say Hello and free their permits;
    // that is recorded once per host and minute.
    await h.waitFor(() => h.auditOf('tls_failed').length === 4, 8000);
    await sleep(300);
    assert.ok(h.auditOf('tls_failed').every((a) => a.error === 'timed out' && a.conn === undefined));
    assert.deepEqual(h.auditOf('tls_failed').map((a) => a.ip).sort(),
      ['127.0.0.1', '127.0.0.2', '127.0.0.3', '127.0.0.4']);
    assert.equal(h.stderr.match(/TLS handshake timed out/g).length, 4);
    assert.equal(h.auditOf('refused').length, 2);
    await h.waitStderr(/127\.0\.0\.5: too many connections pairing; closed/);
    assert.equal(h.stderr.match(/too many connections pairing; closed/g).length, 2);
    for (const s of socks) s.destroy();
    const { p } = await pairedPresenter(h);
    p.destroy();
  }],

  ['silence until the pairing limit', {
    config: { timeouts: { pairing_secs: 3, heartbeat_secs: 10, not_sharing_secs: 120 } },
  }, async (h) => {
    const p = await Presenter.connect(h.port);
    const t0 = Date.now();
    assert.equal((await p.next(6000)).type, 'bye');
    assert.equal((await p.next()).type, '#closed');
    assert.ok(Date.now() - t0 > 1500);
    const f = await h.waitAudit('pairing_failed');
    assert.equal(f.reason, 'pairing_timeout');
    assert.equal(f.client_name, undefined);
  }],

  ['garbage bytes', {}, async (h) => {
    const s = await rawConnect(h.port);
    s.write('GET / HTTP/1.1\r\nHost: x\r\n\r\n');
    assert.ok(await closedSoon(s, 3000));
    const failed = await h.waitAudit('tls_failed');
    assert.ok(failed.error && failed.error !== 'timed out', failed.error);
    // After TLS: a frame that is not JSON, and an oversized frame.
    const p = await Presenter.connect(h.port);
    p.sendRaw(Buffer.concat([Buffer.from([0, 0, 0, 5]), Buffer.from('{{{{{')]));
    assert.equal((await p.next()).type, 'bye');
    const q = await Presenter.connect(h.port);
    const big = Buffer.alloc(4); big.writeUInt32BE(65537, 0);
    q.sendRaw(big);
    assert.equal((await q.next()).type, 'bye');
    // Garbage from one host is recorded once a minute.
    await h.waitFor(() => h.auditOf('pairing_failed').length === 1);
    await sleep(300);
    assert.equal(h.auditOf('pairing_failed').length, 1);
    assert.equal(h.auditOf('pairing_failed')[0].reason, 'protocol_error');
    assert.deepEqual(h.eventNames(), []);
  }],

  ['a dropped connection is held and resumed', { args: ['--hold-secs', '30'] }, async (h) => {
    const { p, verdict, key } = await pairedPresenter(h, { resumes: true });
    assert.equal(verdict.resume_secs, 30);
    p.destroy();
    await h.waitEvent((e) => e.event === 'held');
    const held = await h.waitAudit('held');
    assert.equal(held.reason, 'disconnected');
    // Another presenter meets a busy room while the seat is held.
    const other = await Presenter.connect(h.port);
    other.send(hello());
    assert.equal((await other.next()).type, 'busy');
    other.destroy();
    const q = await Presenter.connect(h.port);
    const proof = resumeProof(q, key);
    q.send(hello({ resume: { session: verdict.token, mac: proof.client_mac } }));
    const ok = await q.next();
    assert.deepEqual(ok, { type: 'resume_ok', mac: proof.server_mac });
    await h.waitEvent((e) => e.event === 'resumed');
    const resumed = await h.waitAudit('resumed');
    assert.equal(resumed.client_name, 'Node presenter');
    // The key rolls: the next resume proves the next key.
    q.destroy();
    await h.waitFor(() => h.events.filter((e) => e.event === 'held').length === 2);
    const r = await Presenter.connect(h.port);
    const proof2 = resumeProof(r, proof.next_key);
    r.send(hello({ resume: { session: verdict.token, mac: proof2.client_mac } }));
    assert.equal((await r.next()).type, 'resume_ok');
    r.send({ type: 'bye' });
    const ended = await h.waitAudit('session_ended');
    assert.equal(ended.reason, 'client_left');
    // Events come through the program's stdout, the audit through its file: wait for both.
    await h.waitEvent((e) => e.event === 'ended');
    assert.deepEqual(h.eventNames(), ['paired', 'state', 'held', 'resumed', 'state', 'held', 'resumed', 'state', 'ended']);
    // A replayed proof from an earlier channel is refused.
    const s = await Presenter.connect(h.port);
    s.send(hello({ resume: { session: verdict.token, mac: proof.client_mac } }));
    const err = await s.next();
    assert.deepEqual(err, { type: 'error', code: 'resume_failed', message: "The room can't take this presenter back: the session has ended." });
    s.destroy();
    // So is the right proof over a new channel: the Bye ended the session for good.
    const t = await Presenter.connect(h.port);
    t.send(hello({ resume: { session: verdict.token, mac: resumeProof(t, proof2.next_key).client_mac } }));
    assert.deepEqual(await t.next(), { type: 'error', code: 'resume_failed', message: "The room can't take this presenter back: the session has ended." });
    t.destroy();
  }],

  ['a resume while the old socket lives supersedes it', {}, async (h) => {
    const { p, verdict, key } = await pairedPresenter(h, { resumes: true });
    await h.waitEvent((e) => e.event === 'paired');
    const q = await Presenter.connect(h.port);
    const proof = resumeProof(q, key);
    q.send(hello({ resume: { session: verdict.token, mac: proof.client_mac } }));
    assert.equal((await q.next()).type, 'resume_ok');
    assert.equal((await p.next(3000)).type, '#closed');  // ended without a Bye
    await h.waitFor(() => /superseded by its resumed connection/.test(h.stderr));
    // stderr and stdout are separate pipes: the events may still be on their way.
    await h.waitFor(() => h.eventNames().filter((n) => n === 'state').length === 2);
    assert.deepEqual(h.eventNames(), ['paired', 'state', 'resumed', 'state']);
    assert.equal(h.auditOf('session_ended').length, 0);
    assert.equal(h.auditOf('held').length, 0);
    q.send({ type: 'heartbeat' });
    q.send({ type: 'bye' });
    const ended = await h.waitAudit('session_ended');
    assert.equal(ended.reason, 'client_left');
  }],

  ['a long name: whole in the event, cut in the audit and log lines', {}, async (h) => {
    const name = 'N'.repeat(150) + '\u00e9'.repeat(150);  // 300 scalars, 450 bytes
    const osText = 'O'.repeat(250);
    const { p, verdict, key } = await pairedPresenter(h, { resumes: true, client_name: name, client_os: osText });
    assert.equal((await h.waitEvent((e) => e.event === 'paired')).name, name);
    const paired = await h.waitAudit('paired');
    assert.equal(paired.client_name, name.slice(0, 128));
    assert.equal(paired.client_os, osText.slice(0, 128));
    const name200 = 'N'.repeat(150) + '\u00e9'.repeat(50);
    await h.waitFor(() => h.stderr.includes(`control: 127.0.0.1: paired with "${name200}"\u2026 ("${'O'.repeat(200)}"\u2026)\n`));
    p.destroy();
    await h.waitEvent((e) => e.event === 'held');
    const q = await Presenter.connect(h.port);
    const proof = resumeProof(q, key);
    q.send(hello({ client_name: name, resume: { session: verdict.token, mac: proof.client_mac } }));
    assert.equal((await q.next()).type, 'resume_ok');
    await h.waitAudit('resumed');
    await h.waitFor(() => h.stderr.includes(`control: 127.0.0.1: "${name200}"\u2026 resumed its session\n`));
    assert.ok(!h.stderr.includes(name.slice(0, 201)));
    q.destroy();
  }],

  ['a hold of zero switches resume off', { args: ['--hold-secs', '0'] }, async (h) => {
    const { p, verdict } = await pairedPresenter(h, { resumes: true });
    assert.equal(verdict.resume_secs, undefined);
    p.destroy();
    const ended = await h.waitAudit('session_ended');
    assert.equal(ended.reason, 'disconnected');
    await h.waitEvent((e) => e.event === 'ended');
    assert.deepEqual(h.eventNames(), ['paired', 'state', 'ended']);
    assert.equal(h.auditOf('held').length, 0);
  }],

  ['hold expiry', { args: ['--hold-secs', '1'] }, async (h) => {
    const { p } = await pairedPresenter(h, { resumes: true });
    p.destroy();
    await h.waitEvent((e) => e.event === 'held');
    const ended = await h.waitAudit('session_ended', () => true, 5000);
    assert.equal(ended.reason, 'disconnected');
    assert.equal(ended.resumed, false);
    assert.equal(ended.ip, undefined);
    await h.waitEvent((e) => e.event === 'ended' && e.reason === 'disconnected');
    await h.waitStderr(/control: held session ended \(connection lost; not resumed\)/);
    const { p: q } = await pairedPresenter(h);  // the room is free again
    q.destroy();
  }],

  ["the room's end-session", {}, async (h) => {
    const { p } = await pairedPresenter(h);
    await h.waitEvent((e) => e.event === 'state');
    h.command('end');
    assert.equal((await p.next()).type, 'bye');
    assert.equal((await p.next()).type, '#closed');
    await h.waitEvent((e) => e.event === 'ended' && e.reason === 'ended_by_room');
    assert.equal((await h.waitAudit('session_ended')).reason, 'ended_by_room');
  }],

  ['an offer the media side never answers', { args: ['--media', 'never'] }, async (h) => {
    const { p } = await pairedPresenter(h);
    await sleep(300);
    p.queue.length = 0;  // the heartbeats so far
    p.send({ type: 'offer', sdp: 'v=0\r\n' });
    const t0 = Date.now();
    const before = [];  // everything up to the Error, heartbeats included
    let err;
    for (;;) {
      const m = await p.next(8000, { skipHeartbeats: false });
      if (m.type !== 'heartbeat') { err = m; break; }
      before.push(Date.now() - t0);
    }
    const waited = Date.now() - t0;
    assert.deepEqual(err, { type: 'error', code: 'other', message: "the media receiver didn't answer in time" });
    // A timer never fires early; how late it fires is the machine's business.
    assert.ok(waited >= 4800, `${waited} ms`);
    // The loop takes no other wake-up while it waits: a heartbeat may have been
    // on its way as the offer went out, none later.
    assert.ok(before.length <= 1, JSON.stringify(before));
    // Afterwards the overdue tick sends one heartbeat, not one per missed tick.
    assert.equal((await p.next(5000, { skipHeartbeats: false })).type, 'heartbeat');
    assert.equal((await p.next(1200, { skipHeartbeats: false })).type, '#timeout');
    await h.waitStderr(/no media: the media receiver didn't answer in time/);
    p.send({ type: 'bye' });
    await h.waitAudit('session_ended');
  }],

  ['openssl: TLS 1.3 only, no ALPN, exporter value', {}, async (h) => {
    const run = (args) => spawnSync('openssl', ['s_client', '-connect', `127.0.0.1:${h.port}`, ...args],
      { input: '', encoding: 'utf8', timeout: 5000 });
    const old = run(['-tls1_2']);
    assert.match(old.stdout + old.stderr, /alert protocol version|no protocols available|Cipher is \(NONE\)/);
    const ok = run(['-tls1_3', '-alpn', 'h2', '-keymatexport', 'EXPORTER-mirravane-control', '-keymatexportlen', '32']);
    assert.match(ok.stdout, /New, TLSv1\.3/);
    assert.match(ok.stdout, /No ALPN negotiated/);
    const km = /Keying material: ([0-9A-F]{64})/.exec(ok.stdout);
    assert.ok(km, ok.stdout);
    const digest = createHash('sha256').update(Buffer.from(km[1], 'hex')).digest('hex');
    await h.waitEvent((e) => e.event === 'binding' && e.sha256 === digest);
  }],
];

let failed = 0;
for (const [name, opts, body] of scenarios) {
  if (ONLY.length && !ONLY.some((o) => name.includes(o))) continue;
  const t0 = Date.now();
  const h = await Harness.start(opts);
  try {
    await body(h);
    console.log(`ok   ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e.stack}\n--- harness stderr ---\n${h.stderr}\n--- events ---\n${JSON.stringify(h.events)}`);
  } finally {
    try {
      await h.stop();
    } catch (e) {
      failed++;
      console.log(`FAIL ${name}: ${e.message}`);
    }
  }
}
process.exit(failed ? 1 : 0);
