// The simulated screen from the launch link, and a page's command round trip.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, startBrowser, openScreen } from './app.mjs';

let app;
let browser;

before(async () => {
  app = await startApp();
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test('the launch link shows the main window frame with index.html, and its commands answer', async () => {
  const { page, frame } = await openScreen(browser.context, app);
  assert.match(frame.url(), /\/index\.html\?window=main$/);
  const reply = await frame.evaluate(async () => {
    const res = await fetch('/ipc/main_ready', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'X-Tessaron-Window': 'main' },
      body: '{}',
    });
    return { status: res.status, body: await res.text() };
  });
  assert.deepEqual(reply, { status: 200, body: '{"ok":null}' });
  const title = await page.locator('.frame[data-window="main"] .title').textContent();
  assert.equal(title, 'Tessaron');
});

test('a page of another site cannot call the program', async () => {
  const page = await browser.context.newPage();
  await page.goto('about:blank');
  const result = await page.evaluate(async (origin) => {
    try {
      const res = await fetch(origin + '/ipc/quit_app', { method: 'POST', body: '{}', credentials: 'include' });
      return 'status ' + res.status;
    } catch (e) {
      return 'blocked';
    }
  }, app.origin);
  assert.notEqual(result, 'status 200');
  assert.equal(app.child.exitCode, null);
  await page.close();
});
