// The admin console in headless Chromium: setup, the session cookie, a
// password change seen from a second browser, sign-out and the lock-out.
// Usage: node console_browser.js --port P --shot file.png
// Prints one JSON line {"ok": true} or {"fail": "..."}; exits 1 on failure.
'use strict';
const path = require('path');
const { chromium } = require(path.join(__dirname, '../peers/node_modules/playwright-core'));

function arg(name) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 ? process.argv[i + 1] : undefined;
}
const port = Number(arg('port'));
const shot = arg('shot');
const base = `https://localhost:${port}`;
const csp = "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; " +
  "frame-ancestors 'none'; base-uri 'none'";

function check(cond, what) {
  if (!cond) {
    throw new Error(what);
  }
}

// Every response must carry the four security headers; console errors are kept.
function watch(page, problems) {
  page.on('console', (m) => {
    // Answers with error statuses (the refusals under test, the favicon's
    // 404) are expected; anything else, a policy violation above all, is not.
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) {
      problems.push('console: ' + m.text());
    }
  });
  page.on('response', (r) => {
    const h = r.headers();
    if (h['content-security-policy'] !== csp || h['x-content-type-options'] !== 'nosniff' ||
        h['referrer-policy'] !== 'no-referrer' || h['cache-control'] !== 'no-store') {
      problems.push('headers of ' + r.url() + ': ' + JSON.stringify(h));
    }
  });
}

async function submit(page, selector) {
  const [response] = await Promise.all([page.waitForNavigation(), page.click(selector)]);
  return response;
}

async function main() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const problems = [];
  try {
    const a = await browser.newContext({ ignoreHTTPSErrors: true });
    const pa = await a.newPage();
    watch(pa, problems);
    await pa.goto(base + '/admin/');
    check((await pa.title()) === 'Mirravane: set up', 'setup page title');
    const styled = await pa.evaluate(() => getComputedStyle(document.body).margin);
    check(styled === '0px', 'stylesheet applied (body margin ' + styled + ')');

    await pa.fill('#pw', '123456789');
    await pa.fill('#pw2', '123456789');
    let r = await submit(pa, 'button');
    check(r.status() === 400, 'short password status ' + r.status());
    check((await pa.textContent('.banner.err')) === 'The password must be at least 10 characters.',
      'short password banner');

    await pa.fill('#pw', 'first password');
    await pa.fill('#pw2', 'first password');
    await submit(pa, 'button');
    check(pa.url() === base + '/admin/?m=welcome', 'welcome url ' + pa.url());
    check((await pa.textContent('.banner.ok')) === "Admin password saved. You're signed in.",
      'welcome banner');
    const cookies = await a.cookies();
    const c = cookies.find((x) => x.name === '__Host-rs_session');
    check(c && c.secure && c.httpOnly && c.sameSite === 'Strict' && c.path === '/',
      'cookie attributes ' + JSON.stringify(c));
    const left = c.expires - Date.now() / 1000;
    check(Math.abs(left - 43200) < 60, 'cookie lifetime ' + left);
    check(/^[0-9a-f]{64}$/.test(c.value), 'cookie token');

    // A second browser signs in and keeps its page open.
    const b = await browser.newContext({ ignoreHTTPSErrors: true });
    const pb = await b.newPage();
    watch(pb, problems);
    await pb.goto(base + '/admin/');
    check((await pb.title()) === 'Mirravane: sign in', 'sign-in page title');
    await pb.fill('#pw', 'first password');
    await submit(pb, 'button');
    check((await pb.$('form[action="/admin/logout"]')) !== null, 'B signed in');

    // A changes the password: B's page is stale from now on.
    await pa.fill('#cur', 'first password');
    await pa.fill('#np', 'second password');
    await pa.fill('#np2', 'second password');
    await submit(pa, 'form[action="/admin/password"] button');
    check(pa.url() === base + '/admin/?m=pw', 'password changed url ' + pa.url());
    await pb.fill('#cur', 'second password');
    await pb.fill('#np', 'third password');
    await pb.fill('#np2', 'third password');
    r = await submit(pb, 'form[action="/admin/password"] button');
    check(r.status() === 403, 'stale form status ' + r.status());
    check((await pb.textContent('body')) === 'Forbidden. Reload the admin page and try again.',
      'stale form text');
    await pb.goto(base + '/admin/');
    check((await pb.title()) === 'Mirravane: sign in', 'B signed out by the change');

    // Sign-out, then five wrong passwords and the lock-out.
    await submit(pa, 'form[action="/admin/logout"] button');
    check((await pa.title()) === 'Mirravane: sign in', 'signed out');
    for (let i = 1; i <= 6; i++) {
      await pa.fill('#pw', 'wrong password ' + i);
      r = await submit(pa, 'button');
      check(r.status() === 401, 'wrong password status ' + r.status());
      const text = await pa.textContent('.banner.err');
      // The lock-out runs on the wall clock: a slow machine may be a second into it.
      const want = i <= 5 ? /^Wrong password\.$/ : /^Too many wrong passwords\. Try again in (300|299) seconds\.$/;
      check(want.test(text), `attempt ${i}: ${text}`);
    }
    await pa.screenshot({ path: shot, fullPage: true });
    check(problems.length === 0, problems.join('; '));
    process.stdout.write(JSON.stringify({ ok: true }) + '\n');
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ fail: String(e && e.message || e) }) + '\n');
  process.exit(1);
});
