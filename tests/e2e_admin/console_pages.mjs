// The console pages and the download page in headless Chromium.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { chromium } = require('../peers/node_modules/playwright-core');

const admin = process.env.MV_ADMIN_URL;
const site = process.env.MV_SITE_URL;
const dataDir = process.env.MV_DATA_DIR;
const password = process.env.MV_ADMIN_PASSWORD;
if (!admin || !site || !dataDir || !password) {
  console.log('skipped: MV_ADMIN_URL, MV_SITE_URL, MV_DATA_DIR and MV_ADMIN_PASSWORD are needed');
  process.exit(0);
}

const ok = (what) => console.log(`ok: ${what}`);
const config = () => JSON.parse(fs.readFileSync(path.join(dataDir, 'config.json'), 'utf8'));

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const cspErrors = [];

async function signedIn() {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, acceptDownloads: true });
  const page = await context.newPage();
  // Refused forms answer 400 and the browser asks for /favicon.ico; those are
  // not policy errors.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) {
      cspErrors.push(m.text());
    }
  });
  await page.goto(`${admin}/admin/`);
  await page.fill('#pw', password);
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Sign in")')]);
  return page;
}

// A picture made by the browser itself, as a file for an <input type=file>.
async function picture(page, width, height, type) {
  const b64 = await page.evaluate(async ([w, h, t]) => {
    const canvas = new OffscreenCanvas(w, h);
    const g = canvas.getContext('2d');
    g.fillStyle = '#3a6'; g.fillRect(0, 0, w, h);
    g.fillStyle = '#fff'; g.fillRect(w / 4, h / 4, w / 2, h / 2);
    const blob = await canvas.convertToBlob({ type: t, quality: 0.9 });
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }, [width, height, type]);
  const ext = type === 'image/png' ? 'png' : 'jpg';
  return { name: `picture.${ext}`, mimeType: type, buffer: Buffer.from(b64, 'base64') };
}

async function submit(page, selector) {
  await Promise.all([page.waitForNavigation(), page.click(selector)]);
}

const page = await signedIn();

// Settings: a refused value, then an escaped room name.
await page.fill('#rot', '60');
await page.fill('#gr', '90');
await submit(page, 'button:has-text("Save settings")');
assert.equal(await page.textContent('.banner.err'),
             'The old-code time must be a whole number from 0 to 60.');
const codecs = config().video_codecs;
await page.fill('#room', '<Lab & Co>');
await page.uncheck('input[name=address_hint]');
await submit(page, 'button:has-text("Save settings")');
assert.ok(page.url().endsWith('/admin/?m=saved'));
assert.equal(await page.textContent('header h1'), '<Lab & Co>');
assert.equal(config().address_hint, false);
assert.deepEqual(config().video_codecs, codecs);
assert.ok(await page.isDisabled('input[name=start_fullscreen]'));
assert.equal(config().start_fullscreen, true);
ok('settings form');

// Background: a large JPEG is shrunk, a PNG replaces it, removal.
await page.setInputFiles('#img', await picture(page, 5000, 3000, 'image/jpeg'));
await submit(page, 'button:has-text("Upload")');
assert.ok(page.url().endsWith('/admin/?m=bg'));
await page.waitForFunction(() => document.querySelector('img.bg')?.complete);
assert.equal(await page.evaluate(() => document.querySelector('img.bg').naturalWidth), 3840);
assert.equal(await page.evaluate(() => document.querySelector('img.bg').naturalHeight), 2304);
assert.ok(fs.existsSync(path.join(dataDir, 'background.jpg')));
await page.setInputFiles('#img', await picture(page, 640, 360, 'image/png'));
await submit(page, 'button:has-text("Upload")');
assert.ok(fs.existsSync(path.join(dataDir, 'background.png')));
assert.ok(!fs.existsSync(path.join(dataDir, 'background.jpg')));
await submit(page, 'button:has-text("Remove image")');
assert.equal(await page.textContent('.banner.ok'), 'Background image removed.');
assert.ok((await page.content()).includes('None: the background colour is used.'));
ok('background upload, replacement and removal');

// Relay form: a plain-http address is refused, disconnect is saved.
await page.fill('#rs', 'http://gw.example');
await submit(page, 'button[value=connect]');
assert.match(await page.textContent('.banner.err'), /must be an https:\/\/ address/);
await submit(page, 'button[value=disconnect]');
assert.ok(page.url().endsWith('/admin/?m=relayoff'));
assert.equal(config().relay.enabled, false);
ok('relay form');

// Audit log: named after the host, ending with its own record.
const [download] = await Promise.all([page.waitForEvent('download'),
                                      page.click('a[href="/admin/audit-log"]')]);
assert.match(download.suggestedFilename(), /^mirravane-audit-[A-Za-z0-9_-]*\.jsonl$/);
const lines = fs.readFileSync(await download.path(), 'utf8').trim().split('\n');
assert.equal(JSON.parse(lines.at(-1)).event, 'audit_log_downloaded');
ok('audit-log download');

// Download page for three visitors, then the rate limit.
const agents = {
  windows: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36',
  mac: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36',
  iphone: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Mobile/15E148',
};
for (const [who, userAgent] of Object.entries(agents)) {
  const context = await browser.newContext({ userAgent });
  const p = await context.newPage();
  await p.goto(`${site}/`);
  const first = await p.textContent('ul.downloads li:first-child a');
  const mine = await p.getAttribute('ul.downloads li:first-child a', 'class');
  if (who === 'iphone') {
    assert.equal(mine, 'other');
    assert.equal(await p.getAttribute('a.button.primary', 'href'),
                 `mirravane://present?room=${new URL(site).hostname}`);
    assert.ok((await p.content()).includes('On this phone or tablet'));
  } else {
    assert.equal(mine, 'mine');
    assert.equal(first, who === 'windows' ? 'Mirravane for Windows' : 'Mirravane for macOS');
  }
  await context.close();
}
ok('download page for desktop and phone visitors');

const request = (await browser.newContext()).request;
let last;
for (let i = 0; i < 121; i++) {
  last = await request.get(`${site}/`);
}
assert.equal(last.status(), 429);
assert.equal(last.headers()['retry-after'], '60');
assert.equal(last.headers()['content-security-policy'], undefined);
ok('the 121st request is answered 429');

assert.deepEqual(cspErrors, []);
ok('no console errors');
await browser.close();
