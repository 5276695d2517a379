// A presenter app for the display's end-to-end test: pairs over TLS with the
// code it is given, shares a solid red test pattern with the offer sent on
// the control channel, and reports each step as one JSON line on stdout until
// the room ends the session. The sender is libwebrtc through @roamhq/wrtc
// (--sender wrtc, the default), headless Chromium (--sender chromium, the
// media tests' sender drawing a red canvas) or GStreamer playing a file
// (--sender gst, for the display benchmark).
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import readline from 'node:readline';
import { Presenter, pair } from '../peers/presenter.mjs';

const require = createRequire(import.meta.url);
const arg = (name, def) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : def;
};
const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const port = Number(arg('port'));
const code = arg('code');
const secs = Number(arg('secs', '60'));

// Each sender: { offer, answer(sdp), close() }.
async function wrtcSender() {
  const { RTCPeerConnection, nonstandard } = require('../peers/node_modules/@roamhq/wrtc');
  const pc = new RTCPeerConnection({ iceServers: [] });
  const source = new nonstandard.RTCVideoSource();
  pc.addTransceiver(source.createTrack(), { direction: 'sendonly' });
  pc.onconnectionstatechange = () => emit({ event: 'webrtc', state: pc.connectionState });
  // Solid red in I420 (BT.601 limited range): Y 81, U 90, V 240.
  const w = Number(arg('width', '640')), h = Number(arg('height', '360'));
  const frame = new Uint8ClampedArray(w * h * 3 / 2);
  frame.fill(81, 0, w * h);
  frame.fill(90, w * h, w * h * 5 / 4);
  frame.fill(240, w * h * 5 / 4);
  const video = setInterval(() => source.onFrame({ width: w, height: h, data: frame }), 33);

  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
    setTimeout(resolve, 3000);
  });
  return {
    offer: pc.localDescription.sdp,
    answer: (sdp) => pc.setRemoteDescription({ type: 'answer', sdp }),
    close: async () => { clearInterval(video); pc.close(); },
  };
}

// A sender child speaking JSON lines: its offer, and its exit as a promise;
// every other line goes to onLine.
async function offerOf(child, name, onLine) {
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const lines = readline.createInterface({ input: child.stdout });
  const offer = await new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      const m = JSON.parse(line);
      if (m.offer) resolve(m.offer);
      else onLine(m);
    });
    exited.then((status) => reject(new Error(`${name} exited with ${status}`)));
  });
  return { offer, exited };
}

// The media tests' Chromium sender as a child speaking JSON lines.
async function chromiumSender() {
  const script = fileURLToPath(new URL('../e2e_media/peers/chromium_sender.js', import.meta.url));
  const child = spawn('node', [script, '--fill', '#ff0000', '--audio', '0', '--secs', String(secs)],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const { offer, exited } = await offerOf(child, 'chromium sender', (m) => {
    if (m.state) emit({ event: 'webrtc', state: m.state });
  });
  return {
    offer,
    answer: async (sdp) => child.stdin.write(JSON.stringify({ answer: sdp }) + '\n'),
    // Closing its stdin stops it; it then closes Chromium and exits.
    close: async () => {
      const bound = setTimeout(() => child.kill('SIGTERM'), 20000);
      child.stdin.end();
      await exited;
      clearTimeout(bound);
    },
  };
}

// The display benchmark's sender (bench/peers/gst_sender.py): a pre-encoded
// H.264 stream played out at 60 frames a second (--stream file), optionally
// as two video tracks (--tracks 2), for --frames frames, its send instants
// written to --sent-file.
async function gstSender() {
  const script = fileURLToPath(new URL('../../bench/peers/gst_sender.py', import.meta.url));
  const passed = ['tracks', 'frames', 'sent-file'].flatMap(
    (name) => (arg(name) === undefined ? [] : [`--${name}`, arg(name)]));
  // Debian's python3: the one with GStreamer's bindings (gi).
  const child = spawn('/usr/bin/python3',
    [script, '--stream', arg('stream'), '--peer', 'room', ...passed],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const { offer, exited } = await offerOf(child, 'gst sender', (m) => {
    if (m.sent) emit({ event: 'sent', frames: m.frames });
  });
  return {
    offer,
    answer: async (sdp) => child.stdin.write(JSON.stringify({ answer: sdp, peer: 'room' }) + '\n'),
    close: async () => {
      child.stdin.end();
      child.kill('SIGTERM');
      await exited;
    },
  };
}

let sender = null;
// Stopped from outside: the sender goes too (Chromium with it).
process.once('SIGTERM', async () => {
  if (sender) await sender.close();
  process.exit(143);
});

async function main() {
  const p = await Presenter.connect(port);
  const r = await pair(p, code);
  if (r.verdict.type !== 'pake_ok') {
    emit({ event: 'refused', message: r.verdict });
    process.exit(1);
  }
  emit({ event: 'paired' });
  // Heartbeats from here on: a sender slow to start (Chromium on a busy
  // machine) must not let the room think the presenter has gone.
  const beat = setInterval(() => p.send({ type: 'heartbeat' }), 2000);

  const senders = { wrtc: wrtcSender, chromium: chromiumSender, gst: gstSender };
  sender = await senders[arg('sender', 'wrtc')]();
  p.send({ type: 'state', state: 'sharing' });
  p.send({ type: 'offer', sdp: sender.offer });
  const answer = await p.expect('answer', 10000);
  await sender.answer(answer.sdp);
  // --region x,y,w,h: the second video track covers that part of the screen.
  if (arg('region')) {
    const [x, y, width, height] = arg('region').split(',').map(Number);
    p.send({ type: 'video_region', active: true, x, y, width, height });
  }
  emit({ event: 'answered' });

  const until = Date.now() + secs * 1000;
  while (Date.now() < until) {
    const m = await p.next(1000);
    if (m.type === '#timeout') continue;
    emit({ event: 'message', message: m });
    if (m.type === 'bye' || m.type === 'error' || m.type === '#closed') break;
  }
  clearInterval(beat);
  emit({ event: 'ended' });
  await sender.close();
  p.destroy();
  process.exit(0);
}

main().catch((e) => {
  emit({ event: 'failed', error: String(e) });
  process.exit(1);
});
