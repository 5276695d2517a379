// A presenter app for the display's end-to-end test: pairs over TLS with the
// code it is given, shares a solid test pattern through libwebrtc
// (@roamhq/wrtc) with the offer sent on the control channel, and reports
// each step as one JSON line on stdout until the room ends the session.
import { createRequire } from 'node:module';
import { Presenter, pair } from '../peers/presenter.mjs';

const require = createRequire(import.meta.url);
const wrtc = require('../peers/node_modules/@roamhq/wrtc');
const arg = (name, def) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : def;
};
const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const port = Number(arg('port'));
const code = arg('code');
const secs = Number(arg('secs', '60'));

async function main() {
  const p = await Presenter.connect(port);
  const r = await pair(p, code);
  if (r.verdict.type !== 'pake_ok') {
    emit({ event: 'refused', message: r.verdict });
    process.exit(1);
  }
  emit({ event: 'paired' });

  const { RTCPeerConnection, nonstandard } = wrtc;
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
  p.send({ type: 'state', state: 'sharing' });
  p.send({ type: 'offer', sdp: pc.localDescription.sdp });
  const answer = await p.expect('answer', 10000);
  await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
  emit({ event: 'answered' });

  const beat = setInterval(() => p.send({ type: 'heartbeat' }), 2000);
  const until = Date.now() + secs * 1000;
  while (Date.now() < until) {
    const m = await p.next(1000);
    if (m.type === '#timeout') continue;
    emit({ event: 'message', message: m });
    if (m.type === 'bye' || m.type === 'error' || m.type === '#closed') break;
  }
  clearInterval(beat);
  emit({ event: 'ended' });
  clearInterval(video);
  pc.close();
  p.destroy();
  process.exit(0);
}

main().catch((e) => {
  emit({ event: 'failed', error: String(e) });
  process.exit(1);
});
