// The simulated screen from the launch link, a page's command round trip,
// and the menu-bar item: the quick panel drops down under it, a second
// click folds it away, and the menu's items act.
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
  // The window's page has the key its screen keeps for the tab.
  const reply = await frame.evaluate(async () => {
    const res = await fetch('/ipc/main_ready', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tessaron-Window': 'main', 'X-Tessaron-Key': sessionStorage.getItem('tessaron-key') },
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

test('clicks on the menu-bar item toggle the quick panel under it; the menu shows the main window', async () => {
  const { page } = await openScreen(browser.context, app);
  const item = page.locator('.tray-item[data-tray="main"]');
  await item.waitFor();
  assert.equal(await item.getAttribute('title'), 'Tessaron');

  const quick = page.locator('.frame[data-window="quick"]');
  await item.click();
  await page.waitForSelector('.frame[data-window="quick"]:not(.hidden)');
  const itemBox = await item.boundingBox();
  const box = await quick.boundingBox();
  assert.equal(box.width, 340);
  assert.equal(Math.round(box.y), Math.round(itemBox.y + itemBox.height + 6));
  assert.ok(box.x + box.width <= page.viewportSize().width - 6 + 0.5, `panel inside the screen: ${box.x}`);

  // The press on the item takes the focus, so the panel hides; the click
  // that follows must not bring it back.
  await item.click();
  await page.waitForSelector('.frame[data-window="quick"].hidden', { state: 'attached' });
  await page.waitForTimeout(400);
  assert.equal(await quick.evaluate((el) => el.classList.contains('hidden')), true);

  await page.locator('.frame[data-window="main"] .close').click();
  await page.waitForSelector('.frame[data-window="main"].hidden', { state: 'attached' });
  await item.click({ button: 'right' });
  const rows = page.locator('.tray-menu .tray-menu-item');
  assert.deepEqual(await rows.allTextContents(), ['Show Tessaron', 'Quit']);
  await rows.first().click();
  await page.waitForSelector('.frame[data-window="main"]:not(.hidden)');
  assert.equal(await page.locator('.tray-menu').count(), 0);
});
