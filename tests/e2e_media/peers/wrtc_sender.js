// A WebRTC sender on libwebrtc through @roamhq/wrtc for the media-port tests.
// Same JSON-line protocol as the other senders: {"offer"} out, {"answer"} in,
// {"dc"}/{"state"} while running, {"stats"} at the end.
'use strict';
const path = require('path');
const readline = require('readline');
const wrtc = require(path.join(__dirname, '../../peers/node_modules/@roamhq/wrtc'));

function arg(name, def) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 ? process.argv[i + 1] : def;
}
const secs = Number(arg('secs', '5'));
const text = arg('text', 'hello from wrtc');
const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n');

async function main() {
  const { RTCPeerConnection, nonstandard } = wrtc;
  const pc = new RTCPeerConnection({ iceServers: [] });
  const source = new nonstandard.RTCVideoSource();
  const track = source.createTrack();
  pc.addTransceiver(track, { direction: 'sendonly' });
  const audioSource = new nonstandard.RTCAudioSource();
  const audioTrack = audioSource.createTrack();
  pc.addTransceiver(audioTrack, { direction: 'sendonly' });
  const dc = pc.createDataChannel('control');
  dc.onopen = () => { emit({ state: 'dc-open' }); dc.send(text); };
  dc.onmessage = (e) => emit({ dc: typeof e.data === 'string' ? e.data : '(binary)' });
  pc.onconnectionstatechange = () => emit({ state: pc.connectionState });

  const w = 640, h = 360;
  let n = 0;
  const video = setInterval(() => {
    const data = new Uint8ClampedArray(w * h * 3 / 2).fill(128);
    const x = (n * 4) % (w - 64);
    for (let y = 100; y < 164; y++) data.fill(235, y * w + x, y * w + x + 64);
    source.onFrame({ width: w, height: h, data });
    n++;
  }, 33);
  let phase = 0;
  const audio = setInterval(() => {
    const samples = new Int16Array(480);
    for (let i = 0; i < samples.length; i++) samples[i] = Math.round(3000 * Math.sin((phase++) * 2 * Math.PI * 440 / 48000));
    audioSource.onData({ samples, sampleRate: 48000, bitsPerSample: 16, channelCount: 1, numberOfFrames: 480 });
  }, 10);

  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
    setTimeout(resolve, 3000);
  });
  emit({ offer: pc.localDescription.sdp });
  const rl = readline.createInterface({ input: process.stdin });
  const line = await new Promise((resolve) => rl.once('line', resolve));
  await pc.setRemoteDescription({ type: 'answer', sdp: JSON.parse(line).answer });
  await new Promise((r) => setTimeout(r, secs * 1000));
  const s = { pli: 0, nack: 0, retransmitted: 0, keyframes: 0, frames: 0, srtp: '' };
  (await pc.getStats()).forEach((r) => {
    if (r.type === 'outbound-rtp' && r.kind === 'video') {
      s.pli += r.pliCount || 0; s.nack += r.nackCount || 0;
      s.retransmitted += r.retransmittedPacketsSent || 0;
      s.keyframes += r.keyFramesEncoded || 0; s.frames += r.framesEncoded || 0;
    }
    if (r.type === 'transport') s.srtp = r.srtpCipher || '';
  });
  emit({ stats: s });
  clearInterval(video); clearInterval(audio);
  track.stop(); audioTrack.stop();
  pc.close();
  rl.close();
  setTimeout(() => process.exit(0), 200);
}

main().catch((e) => { process.stderr.write(String(e && e.stack || e) + '\n'); process.exit(1); });
