// No page of the program can be framed by another origin's page. A tab that
// came in with the key keeps it (its session storage, the program's origin),
// and a browser shares that storage with a frame of the program's origin
// under a page on another port of the same host: another local user's page
// opened in that tab would show the screen in a frame, keyed, under its own
// clicks.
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

test('a page on another port that frames the screen gets no screen, and a click on it reaches nothing of the program', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    await app.main();
    const origin = new URL(app.page.url()).origin;
    const state = async () => (await fetch(`${origin}/__shell/state`, { headers: { 'X-Tessaron-Key': app.key } })).json();
    assert.equal((await state()).screen.accessibility.trusted, false);
    // Where the screen draws its Accessibility switch in the tab: where the
    // frame below would draw it too.
    const box = await app.page.locator('.access-switch input').boundingBox();

    // Another user's page: the screen in a see-through frame over the whole
    // tab; it hears when the frame has loaded and when a click is done.
    const heard = [];
    const server = http.createServer((req, res) => {
      heard.push(req.url);
      if (req.url === '/') {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end(`<!doctype html><style>html, body { margin: 0 }</style>
<iframe src="${origin}/" style="position: fixed; inset: 0; width: 100vw; height: 100vh; border: 0; opacity: .5"
  onload="fetch('/framed')"></iframe>`);
      } else {
        res.writeHead(204);
        res.end();
      }
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    try {
      // Everything the tab asks the program from here on.
      const asked = [];
      app.context.on('request', (r) => {
        if (r.url().startsWith(`${origin}/`)) asked.push(`${r.method()} ${r.url().slice(origin.length)}`);
      });
      await app.page.goto(`http://127.0.0.1:${server.address().port}/`);
      await until(() => heard.includes('/framed'), 15000, 'the frame loaded');
      assert.deepEqual(asked, ['GET /'], 'the screen\'s page is refused the frame: none of its files, state or events');
      const frames = app.page.frames().filter((f) => f !== app.page.mainFrame());
      assert.equal(frames.length, 1);
      assert.equal(await frames[0].$('.access-switch'), null, 'no screen drawn');

      await app.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await app.page.evaluate(() => fetch('/clicked'));
      assert.ok(heard.includes('/clicked'));
      assert.deepEqual(asked, ['GET /'], 'nothing asked after the click');
      assert.equal((await state()).screen.accessibility.trusted, false, 'the click changed nothing');
    } finally {
      server.close();
    }
  });
});
