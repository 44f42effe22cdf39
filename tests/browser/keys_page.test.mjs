// The Keys settings page against the real key tap and banners: its
// "Example", "Move"/"Done" and access buttons act on the simulated screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { have_exe } from './harness.mjs';
import { with_app, open_settings, until, ok } from './settings_support.mjs';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';

const shown_banner = (app) =>
  app.page.evaluate(() => {
    const el = document.querySelector('.desk-banner.shown');
    return el ? { x: +el.dataset.x, y: +el.dataset.y } : null;
  });

test('Keys page: Example shows the banner, Move and Done store where it was dragged, access starts the tap', { skip, timeout: 90000 }, async () => {
  await with_app({}, async (app) => {
    const main = await open_settings(app, 1);

    await main.click('button:text-is("Example")');
    const first = await until('the example banner', () => shown_banner(app));
    assert.deepEqual([first.x, first.y], [1196, 42]);

    await main.click('.move-button');
    await main.waitForSelector('.move-button[aria-pressed="true"]');
    const handle = await app.page.waitForSelector('.desk-banner.movable');
    const box = await handle.boundingBox();
    await app.page.mouse.move(box.x + 4, box.y + 4);
    await app.page.mouse.down();
    await app.page.mouse.move(box.x - 80, box.y + 50, { steps: 5 });
    await app.page.mouse.up();
    await main.click('.move-button');
    await main.waitForSelector('.move-button[aria-pressed="false"]');
    const keys = await until('the custom place stored', async () => {
      const st = await ok(app, 'keys_status');
      return st.settings.place === 'custom' ? st : null;
    });
    assert.ok(keys.settings.spot[0] < 1196, JSON.stringify(keys.settings.spot));

    // Access: the page's button asks the system (the prompt form); granting
    // on the screen's switch then lets the watchdog start the tap.
    assert.equal((await ok(app, 'keys_status')).running, false);
    await main.click('.settings-page button:text-is("Grant permission")');
    await app.page.check('.access-switch input');
    await until('the tap runs', async () => (await ok(app, 'keys_status')).running);
  });
});
