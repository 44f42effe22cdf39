// The Keys settings page against the real key tap and banners: its
// "Example", "Move"/"Done" and access buttons act on the simulated screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { have_exe, set_access } from './harness.mjs';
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
    await set_access(app, true);
    await until('the tap runs', async () => (await ok(app, 'keys_status')).running);
  });
});

test('Keys page: the status follows Accessibility while shown; the grant button and hint are gone while trusted', { skip, timeout: 60000 }, async () => {
  await with_app({ prepare: (context) => context.clock.install() }, async (app) => {
    const main = await open_settings(app, 1);
    await app.context.clock.pauseAt(Date.now() + 1000);
    const grant = main.locator('.keys-status button:text-is("Grant permission")');
    const hint = main.locator('.keys-hint');
    const state = () => main.textContent('.keys-state');
    assert.equal(await state(), '“Accessibility” permission required');
    assert.deepEqual([await grant.isVisible(), await hint.isVisible()], [true, true]);

    // Granted on the screen: the next read, one poll later, shows it.
    await set_access(app, true);
    await until('the tap runs', async () => (await ok(app, 'keys_status')).running);
    await app.context.clock.runFor(2000);
    await until('the page to see it', async () => (await state()) === 'Key capture is working');
    assert.deepEqual([await grant.isVisible(), await hint.isVisible()], [false, false]);
    // No layout rule anywhere on the page outweighs the hidden attribute.
    assert.deepEqual(await main.$$eval('[hidden]', (els) => els.filter((e) => getComputedStyle(e).display !== 'none').map((e) => e.outerHTML.slice(0, 80))), []);

    // Taken away again while the page is shown.
    await set_access(app, false);
    await until('the tap ends', async () => !(await ok(app, 'keys_status')).running);
    await app.context.clock.runFor(2000);
    await until('the page to see it', async () => (await state()) === '“Accessibility” permission required');
    assert.deepEqual([await grant.isVisible(), await hint.isVisible()], [true, true]);
  });
});
