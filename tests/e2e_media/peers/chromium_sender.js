// A WebRTC sender in headless Chromium for the media-port and program tests.
// JSON lines: prints {"offer": sdp}, reads {"answer": sdp}, streams canvas
// video (and WebAudio Opus) for --secs or until stdin closes, opens data
// channel "control", sends one text on open, prints {"dc": text} per message,
// {"state": s} on changes and {"stats": {...}} at the end.
'use strict';
const path = require('path');
const os = require('os');
const fs = require('fs');
const readline = require('readline');
const { chromium } = require(path.join(__dirname, '../../peers/node_modules/playwright-core'));

function arg(name, def) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 ? process.argv[i + 1] : def;
}
const codec = arg('codec', 'vp8');
const videos = Number(arg('videos', '1'));
const secs = Number(arg('secs', '5'));
const audio = arg('audio', '1') === '1';
const text = arg('text', 'hello from chromium');
// --noise 1: blocky noise over the canvas, which no encoder can squeeze, so
// the sender runs at whatever bitrate it is allowed.
const noise = arg('noise', '0') === '1';
// --fill <css colour>: the canvas is that colour and nothing else, for a
// receiver that compares what it shows.
const fill = arg('fill', '');
const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n');

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mv-chromium-'));
  const ctx = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium', headless: true, ignoreDefaultArgs: ['--headless'],
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--autoplay-policy=no-user-gesture-required'],
  });
  try {
    const page = ctx.pages()[0] || await ctx.newPage();
    await page.setContent('<html><body></body></html>');
    const offer = await page.evaluate(async ({ codec, videos, audio, text, noise, fill }) => {
      window.out = [];
      const pc = new RTCPeerConnection({ iceServers: [], bundlePolicy: 'max-bundle' });
      window.pc = pc;
      for (let v = 0; v < videos; v++) {
        const c = document.createElement('canvas');
        c.width = 640; c.height = 360;
        document.body.appendChild(c);
        const g = c.getContext('2d');
        let n = v * 40;
        const small = document.createElement('canvas');
        small.width = 320; small.height = 180;
        const sg = small.getContext('2d');
        const pixels = sg.createImageData(320, 180);
        let seed = 12345 + v;
        setInterval(() => {
          if (noise) {
            for (let i = 0; i < pixels.data.length; i += 4) {
              seed ^= seed << 13; seed ^= seed >>> 17; seed ^= seed << 5;
              pixels.data[i] = seed & 255; pixels.data[i + 1] = (seed >>> 8) & 255;
              pixels.data[i + 2] = (seed >>> 16) & 255; pixels.data[i + 3] = 255;
            }
            sg.putImageData(pixels, 0, 0);
            g.imageSmoothingEnabled = false;
            g.drawImage(small, 0, 0, 640, 360);
            return;
          }
          if (fill) {
            g.fillStyle = fill; g.fillRect(0, 0, 640, 360);
            return;
          }
          g.fillStyle = '#808080'; g.fillRect(0, 0, 640, 360);
          g.fillStyle = '#f0f0f0'; g.fillRect((n * 4) % 576, 100 + v * 50, 64, 64);
          n++;
        }, 33);
        const track = c.captureStream(30).getVideoTracks()[0];
        const t = pc.addTransceiver(track, { direction: 'sendonly' });
        const caps = RTCRtpSender.getCapabilities('video');
        const want = caps.codecs.filter((x) => x.mimeType.toLowerCase() === 'video/' + codec);
        const rtx = caps.codecs.filter((x) => x.mimeType.toLowerCase() === 'video/rtx');
        t.setCodecPreferences(want.concat(rtx));
        if (t.getHeaderExtensionsToNegotiate) {
          const ext = t.getHeaderExtensionsToNegotiate().map((e) =>
            e.uri.includes('abs-capture-time') ? { ...e, direction: 'sendrecv' } : e);
          t.setHeaderExtensionsToNegotiate(ext);
        }
      }
      if (audio) {
        const ac = new AudioContext();
        const osc = ac.createOscillator();
        const dst = ac.createMediaStreamDestination();
        osc.connect(dst); osc.start();
        pc.addTransceiver(dst.stream.getAudioTracks()[0], { direction: 'sendonly' });
      }
      const dc = pc.createDataChannel('control');
      dc.onopen = () => { window.out.push({ state: 'dc-open' }); dc.send(text); };
      dc.onmessage = (e) => window.out.push({ dc: typeof e.data === 'string' ? e.data : '(binary)' });
      dc.onclose = () => window.out.push({ state: 'dc-closed' });
      pc.onconnectionstatechange = () => window.out.push({ state: pc.connectionState });
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') return resolve();
        pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
        setTimeout(resolve, 3000);
      });
      return pc.localDescription.sdp;
    }, { codec, videos, audio, text, noise, fill });
    emit({ offer });
    const rl = readline.createInterface({ input: process.stdin });
    const line = await new Promise((resolve) => rl.once('line', resolve));
    const answer = JSON.parse(line).answer;
    // Closing stdin ends the stream before --secs is up.
    let stopped = false;
    rl.once('close', () => { stopped = true; });
    await page.evaluate(async (sdp) => {
      await window.pc.setRemoteDescription({ type: 'answer', sdp });
      window.started = Date.now();
    }, answer);
    const sentBytes = () => page.evaluate(async () => {
      let bytes = 0;
      (await window.pc.getStats()).forEach((r) => {
        if (r.type === 'outbound-rtp' && r.kind === 'video') bytes += r.bytesSent || 0;
      });
      return bytes;
    });
    // The rate once the sender has settled, after five seconds.
    let warm = null;
    const end = Date.now() + secs * 1000;
    while (Date.now() < end && !stopped) {
      if (!warm && Date.now() - end + secs * 1000 > 5000) warm = { bytes: await sentBytes(), t: Date.now() };
      const msgs = await page.evaluate(() => window.out.splice(0));
      msgs.forEach(emit);
      await new Promise((r) => setTimeout(r, 100));
    }
    const steady = warm ? { bytes: (await sentBytes()) - warm.bytes, seconds: (Date.now() - warm.t) / 1000 } : null;
    // Stop the tracks first so that nothing is sent after the counts are read.
    await page.evaluate(() => window.pc.getSenders().forEach((x) => x.track && x.track.stop()));
    await new Promise((r) => setTimeout(r, 500));
    const stats = await page.evaluate(async () => {
      const s = { pli: 0, nack: 0, retransmitted: 0, keyframes: 0, frames: 0, srtp: '', dtls: '',
        framesSent: 0, bytesSent: 0, seconds: (Date.now() - window.started) / 1000 };
      (await window.pc.getStats()).forEach((r) => {
        if (r.type === 'outbound-rtp' && r.kind === 'video') {
          s.pli += r.pliCount || 0; s.nack += r.nackCount || 0;
          s.retransmitted += r.retransmittedPacketsSent || 0;
          s.keyframes += r.keyFramesEncoded || 0; s.frames += r.framesEncoded || 0;
          s.framesSent += r.framesSent || 0; s.bytesSent += r.bytesSent || 0;
        }
        if (r.type === 'transport') { s.srtp = r.srtpCipher || ''; s.dtls = r.tlsVersion || ''; }
      });
      return s;
    });
    if (steady) stats.steadyMbps = steady.bytes * 8 / steady.seconds / 1e6;
    (await page.evaluate(() => window.out.splice(0))).forEach(emit);
    emit({ stats });
  } finally {
    await ctx.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => { process.stderr.write(String(e && e.stack || e) + '\n'); process.exit(1); });
