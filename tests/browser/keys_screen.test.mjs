// The media keys on the simulated screen: Accessibility, the key strip, the
// indicator on the display under the pointer, the quick panel's volume, the
// preview and the dragging of the banner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start, have_exe, set_access } from './harness.mjs';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';

async function until(what, check, timeout = 8000) {
  let last;
  for (let waited = 0; waited < timeout; waited += 100) {
    last = await check();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out: ${what} (last ${JSON.stringify(last)})`);
}

async function ok(app, name, args) {
  const r = await app.command(name, args);
  assert.ok(!r.err, `${name}: ${r.err}`);
  return r.ok;
}

// Grants access on the screen's switch; resolves once the tap runs.
async function grant(app) {
  assert.equal((await ok(app, 'keys_status')).running, false);
  await set_access(app, true);
  await until('the tap runs', async () => (await ok(app, 'keys_status')).running);
}

async function press(app, key) {
  const button = app.page.locator(`.media-key[data-key="${key}"]`);
  await button.dispatchEvent('pointerdown');
  await button.dispatchEvent('pointerup');
}

// The indicator's panel as the screen draws it.
async function shown_banner(app) {
  return until('a banner is shown', () => app.page.evaluate(() => {
    const el = document.querySelector('.desk-banner.shown');
    if (!el) return null;
    return { id: el.dataset.panel, x: +el.dataset.x, y: +el.dataset.y, symbol: el.querySelector('[data-symbol]')?.dataset.symbol };
  }));
}

test('brightness key on the 4K monitor drives its DDC luminance and shows the banner there', { skip }, async () => {
  const app = await start();
  const errors = [];
  app.page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await app.main();
    const before = await ok(app, 'ddc_read', { display: 2, code: 16 });
    const level = (await ok(app, 'bright_get', { display: 2 })).percent;
    await grant(app);
    await app.page.click('.pointer-display[data-display="2"]');
    await press(app, 'brightness_up');
    await until('the luminance rises', async () => (await ok(app, 'ddc_read', { display: 2, code: 16 })).value > before.value);
    // One key step (a sixteenth) up on the combined scale, eased there.
    const next = 6.25 * (Math.round(level / 6.25) === level / 6.25 ? level / 6.25 + 1 : Math.ceil(level / 6.25));
    await until('one step up', async () => (await ok(app, 'bright_get', { display: 2 })).percent === Math.round(next));
    // The native banner at the top right of the 4K monitor (x 1512 + 10 + 1594).
    const banner = await shown_banner(app);
    assert.deepEqual([banner.x, banner.y], [3116, 42]);
    assert.equal(banner.symbol, 'sun.max.fill');

    // In the classic style it shows at the bottom centre of the same monitor.
    const state = await ok(app, 'keys_status');
    await ok(app, 'keys_set', { settings: { ...state.settings, osd: 'classic' } });
    await press(app, 'brightness_down');
    await until('the classic banner', () => app.page.evaluate(() => {
      const el = document.querySelector('.desk-banner.shown');
      return el && +el.dataset.x === 1512 + 860 && +el.dataset.y === 760;
    }));

    // The minimal indicator: the "hud" window, bottom centre of the monitor.
    await ok(app, 'keys_set', { settings: { ...state.settings, osd: 'minimal' } });
    await press(app, 'brightness_up');
    await until('the hud window', () => app.page.evaluate(() => {
      const el = document.querySelector('.frame[data-window="hud"]:not(.hidden)');
      return el && +el.dataset.x === 1512 + 810 && +el.dataset.y === 1080 - 124;
    }));
    // The system's own indicator on that monitor.
    await ok(app, 'keys_set', { settings: { ...state.settings, osd: 'system' } });
    await press(app, 'brightness_down');
    await app.page.waitForSelector('.system-osd.shown[data-display="2"][data-image="4"]');

    // Revoked: the key is the system's again; granted: the program's again.
    await set_access(app, false);
    await until('the tap ends', async () => !(await ok(app, 'keys_status')).running);
    await set_access(app, true);
    await until('the tap runs again', async () => (await ok(app, 'keys_status')).running, 10000);
    assert.deepEqual(errors, []);
  } finally {
    await app.stop();
  }
});

test('volume key lowers the output volume and the quick panel follows', { skip }, async () => {
  const app = await start();
  try {
    await app.main();
    const before = await ok(app, 'volume_get');
    await grant(app);
    await app.page.click('.tray-item[data-tray="main"]');
    await app.page.waitForSelector('.frame[data-window="quick"]:not(.hidden)');
    const quick = app.page.frame({ name: 'quick' });
    await quick.waitForSelector('.quick-vol input[type=range]');
    await press(app, 'volume_down');
    const after = await until('the volume falls', async () => {
      const v = await ok(app, 'volume_get');
      return v.pct < before.pct ? v : null;
    });
    await until('the slider follows', async () => +(await quick.inputValue('.quick-vol input[type=range]')) === after.pct);

    // F12 on the screen's keyboard raises it again.
    await app.page.evaluate(() => document.activeElement?.blur());
    await app.page.keyboard.press('F12');
    await until('the volume rises', async () => (await ok(app, 'volume_get')).pct > after.pct);
  } finally {
    await app.stop();
  }
});

test('preview and dragging the banner store a custom place', { skip }, async () => {
  const app = await start();
  try {
    await app.main();
    assert.equal(await ok(app, 'osd_preview'), null);
    const preview = await shown_banner(app);
    assert.deepEqual([preview.x, preview.y], [1196, 42]);  // top right of the built-in panel

    await ok(app, 'banner_move', { on: true });
    const handle = await app.page.waitForSelector('.desk-banner.movable');
    const box = await handle.boundingBox();
    await app.page.mouse.move(box.x + 4, box.y + 4);
    await app.page.mouse.down();
    await app.page.mouse.move(box.x - 60, box.y + 40, { steps: 5 });
    await app.page.mouse.up();
    const state = await ok(app, 'banner_move', { on: false });
    assert.equal(state.settings.place, 'custom');
    assert.ok(state.settings.spot[0] < 1000 && state.settings.spot[1] > 0, JSON.stringify(state.settings.spot));
    await until('the banner is gone', () => app.page.evaluate(() => !document.querySelector('.desk-banner.shown')));
  } finally {
    await app.stop();
  }
});
