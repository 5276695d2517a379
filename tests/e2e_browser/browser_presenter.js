// A browser presenter in headless Chromium, pairing through the gateway.
// JSON lines: reads {"start": {code, session, spoilMac}}, {"signal": text}
// (the room's message through the gateway), {"leave": true}, {"reoffer": true}
// (a new offer with a spoiled MAC) and {"quit": true};
// prints {"signal": text} for the gateway, and {"event"|"room"|"error": ...} as
// the page sees things. The page loads noble from tests/peers/node_modules
// through an origin routed to local files: nothing comes from the network.
'use strict';
const path = require('path');
const os = require('os');
const fs = require('fs');
const readline = require('readline');
const peers = path.join(__dirname, '../peers/node_modules');
const { chromium } = require(path.join(peers, 'playwright-core'));

const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const INDEX = `<!doctype html><html><head><script type="importmap">
{"imports": {"@noble/curves/": "/nm/@noble/curves/", "@noble/hashes/": "/nm/@noble/hashes/"}}
</script></head><body><script type="module" src="/page.mjs"></script></body></html>`;

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mv-browser-'));
  const ctx = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium', headless: true, ignoreDefaultArgs: ['--headless'],
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  try {
    const page = ctx.pages()[0] || await ctx.newPage();
    await page.route('http://localhost:9/**', (route) => {
      const url = new URL(route.request().url());
      if (url.pathname === '/') {
        return route.fulfill({ contentType: 'text/html', body: INDEX });
      }
      const file = url.pathname === '/page.mjs' ? path.join(__dirname, 'page.mjs')
        : url.pathname.startsWith('/nm/') ? path.join(peers, url.pathname.slice(4)) : null;
      if (!file || !file.startsWith(url.pathname === '/page.mjs' ? __dirname : peers)
          || !fs.existsSync(file)) {
        return route.fulfill({ status: 404, body: '' });
      }
      return route.fulfill({ contentType: 'text/javascript', body: fs.readFileSync(file) });
    });
    let ready;
    const isReady = new Promise((resolve) => { ready = resolve; });
    await page.exposeFunction('toRoom', (text) => emit({ signal: text }));
    await page.exposeFunction('report', (o) => { if (o.event === 'ready') ready(); emit(o); });
    page.on('pageerror', (e) => emit({ error: String(e) }));
    await page.goto('http://localhost:9/');
    await isReady;
    const rl = readline.createInterface({ input: process.stdin });
    for await (const line of rl) {
      const cmd = JSON.parse(line);
      if (cmd.start) await page.evaluate((a) => window.presenter.start(a), cmd.start);
      if (cmd.signal !== undefined) await page.evaluate((t) => window.presenter.fromRoom(t), cmd.signal);
      if (cmd.leave) await page.evaluate(() => window.presenter.leave());
      if (cmd.reoffer) await page.evaluate(() => window.presenter.reoffer());
      if (cmd.quit) break;
    }
  } finally {
    await ctx.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => { emit({ error: String(e) }); process.exit(1); });
