// The key of a run stays with the user: the browser the program opens is
// given a page only the user can read, never the launch link (any user of
// the machine reads a process's arguments), and the page keeps the key in
// its own tab, so a page on another port of the host gets nothing of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { openScreen, startApp, startBrowser } from './app.mjs';
import { with_app, have_exe } from './harness.mjs';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';
const XDG_OPEN = '/usr/bin/xdg-open';

// Resolves once `done()` holds, looking every 20 ms; fails after `ms`.
async function until(done, ms, what) {
  const end = Date.now() + ms;
  while (!done()) {
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('the program opens the browser on a page only the user reads, which opens the screen with its key kept by the tab and is gone once it has: windows, commands and the event stream work, no cookie is set', {
  skip: skip || (existsSync(XDG_OPEN) ? false : `${XDG_OPEN} is not there`), timeout: 90000,
}, async () => {
  // The browser the system's opener starts: here a script that records
  // what it was given, and what its opener was given.
  const dir = mkdtempSync(join(tmpdir(), 'tessaron-opener-'));
  const seen = join(dir, 'seen');
  const browser_path = join(dir, 'browser');
  writeFileSync(browser_path, [
    '#!/bin/sh',
    `out='${seen}'`,
    'mkdir "$out.part"',
    'printf \'%s\\n\' "$@" > "$out.part/args"',
    'tr \'\\0\' \'\\n\' < /proc/$PPID/cmdline > "$out.part/opener-args"',
    'stat -c %a "$1" "$(dirname "$1")" > "$out.part/modes"',
    'mv "$out.part" "$out"',
    '',
  ].join('\n'), { mode: 0o755 });
  // A desktop session whose opener finds no desktop's choice of program
  // and so starts $BROWSER.
  const nowhere = join(dir, 'nowhere');
  mkdirSync(nowhere, { mode: 0o700 });
  const app = await startApp([], {
    env: () => ({ DISPLAY: ':0', BROWSER: browser_path, XDG_DATA_HOME: nowhere, XDG_DATA_DIRS: nowhere,
      XDG_CONFIG_HOME: nowhere, XDG_CONFIG_DIRS: nowhere }),
  });
  let chromium = null;
  try {
    const key = new URL(app.url).searchParams.get('key');
    assert.match(app.url, /^http:\/\/127\.0\.0\.1:\d+\/\?key=[0-9a-f]{32}$/, 'the terminal still gets the link');
    await until(() => existsSync(seen), 15000, 'the browser was started');
    const args = readFileSync(join(seen, 'args'), 'utf8').split('\n').filter(Boolean);
    const opener_args = readFileSync(join(seen, 'opener-args'), 'utf8').split('\n').filter(Boolean);
    assert.equal(args.length, 1, `one argument: ${args}`);
    const page_path = args[0];
    assert.match(page_path, new RegExp(`^${app.root}/tessaron-open-[A-Za-z0-9]{6}/open\\.html$`));
    assert.deepEqual(opener_args.slice(-2), [XDG_OPEN, page_path], 'the opener was given the page');
    for (const arg of [...args, ...opener_args]) assert.ok(!arg.includes(key), `no key in ${arg}`);
    assert.deepEqual(readFileSync(join(seen, 'modes'), 'utf8').split('\n').filter(Boolean), ['600', '700']);

    // What the browser does with it.
    chromium = await startBrowser();
    const page = chromium.context.pages()[0] || (await chromium.context.newPage());
    const refused = [];
    chromium.context.on('response', (r) => { if (r.status() >= 400) refused.push(`${r.status()} ${r.url()}`); });
    await page.goto(`file://${page_path}`);
    await page.waitForURL(`${app.origin}/`);
    await page.waitForSelector('.frame[data-window="main"]:not(.hidden) iframe', { timeout: 20000 });
    const main = page.frame({ name: 'main' });
    await main.waitForSelector('.sidebar .side-brand', { timeout: 20000 });
    assert.equal(existsSync(dirname(page_path)), false, 'the page went once the screen came in with the key');
    assert.equal(page.url(), `${app.origin}/`, 'the key is out of the address bar');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tessaron-key')), key, 'the tab keeps it');
    // The event stream draws the program's states: the menu-bar item opens
    // the quick panel, whose page calls the program.
    await page.click('.tray-item[data-tray="main"]');
    await page.waitForSelector('.frame[data-window="quick"]:not(.hidden)');
    await page.frame({ name: 'quick' }).waitForSelector('.quick .quick-foot');
    // A reload keeps the key: the tab has it.
    await page.reload();
    await page.waitForSelector('.frame[data-window="main"]:not(.hidden) iframe', { timeout: 20000 });
    await page.frame({ name: 'main' }).waitForSelector('.sidebar .side-brand', { timeout: 20000 });
    assert.deepEqual(refused, [], 'nothing refused');
    assert.deepEqual(await chromium.context.cookies(), [], 'no cookie');

    // Another tab on the screen's address, without the link, has no key:
    // it says so and asks the program nothing.
    const other = await chromium.context.newPage();
    await other.goto(`${app.origin}/`);
    await other.waitForSelector('.quit-note');
    assert.equal(await other.textContent('.quit-note'), 'This tab has no key: open the link Tessaron printed when it started.');
    assert.equal(await other.locator('.frame').count(), 0);
    assert.deepEqual(refused, [], 'nothing asked');
    await other.close();

    // Nothing of it comes back while the program runs or when it ends.
    const exited = new Promise((r) => app.child.once('exit', r));
    app.child.kill('SIGTERM');
    await exited;
    assert.equal(existsSync(dirname(page_path)), false, 'the page\'s folder is gone');
  } finally {
    await chromium?.close();
    await app.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a page that another user serves on another port of the host gets nothing of the key from the browser', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    await app.main();
    // Everything the browser sends there, headers included.
    const heard = [];
    const server = http.createServer((req, res) => {
      heard.push({ url: req.url, headers: req.headers });
      if (req.url === '/') {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end('<!doctype html><img src="/pixel.png"><script>fetch("/asked", { credentials: "include" })</script>');
      } else {
        res.writeHead(204);
        res.end();
      }
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    try {
      const page = await app.context.newPage();
      await page.goto(`http://127.0.0.1:${server.address().port}/`);
      await until(() => ['/', '/pixel.png', '/asked'].every((u) => heard.some((h) => h.url === u)), 10000, 'the page loaded');
      await page.close();
    } finally {
      server.close();
    }
    for (const { url, headers } of heard) {
      assert.equal(headers.cookie, undefined, `a cookie sent with ${url}`);
      for (const [name, value] of Object.entries(headers)) assert.ok(!String(value).includes(app.key), `${url}: ${name}: ${value}`);
    }
  });
});

test('cookies that a page on another port of the host sets, as big and long-lived as a browser takes, leave the screen opening logged in', { skip, timeout: 60000 }, async () => {
  // Five cookies of 4000 bytes for 127.0.0.1, for a year: the browser sends
  // them to every port of the host, the program's among them.
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><script>for (let i = 0; i < 5; i++) document.cookie = `c${i}=${"x".repeat(4000)}; max-age=31536000; path=/`;</script>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const app = await startApp();
  let chromium = null;
  try {
    chromium = await startBrowser();
    const refused = [];
    chromium.context.on('response', (r) => { if (r.status() >= 400) refused.push(`${r.status()} ${r.url()}`); });
    const setter = await chromium.context.newPage();
    await setter.goto(`http://127.0.0.1:${server.address().port}/`);
    assert.equal((await chromium.context.cookies(app.origin)).length, 5, 'the browser sends them to the program');
    await setter.close();
    const { page } = await openScreen(chromium.context, app);
    await page.frame({ name: 'main' }).waitForSelector('.sidebar .side-brand', { timeout: 20000 });
    // The event stream draws the program's states and the quick panel calls it.
    await page.click('.tray-item[data-tray="main"]');
    await page.waitForSelector('.frame[data-window="quick"]:not(.hidden)');
    await page.frame({ name: 'quick' }).waitForSelector('.quick .quick-foot');
    assert.deepEqual(refused, [], 'nothing refused');
  } finally {
    await chromium?.close();
    await app.stop();
    server.close();
  }
});
