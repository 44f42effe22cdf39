// The key of a run stays with the user: the page keeps the key in its own
// tab, so a page on another port of the host gets nothing of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { with_app, have_exe } from './harness.mjs';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';

// Resolves once `done()` holds, looking every 20 ms; fails after `ms`.
async function until(done, ms, what) {
  const end = Date.now() + ms;
  while (!done()) {
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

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
