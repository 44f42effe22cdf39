// The menu-bar item on the simulated screen: the quick panel drops down
// under it, a second click folds it away, and the menu's items act.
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
