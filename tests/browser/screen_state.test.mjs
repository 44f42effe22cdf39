// The simulated screen shows what the system holds: a virtual display that
// goes leaves the desk and the pointer's buttons by itself, and the quick
// panel drops down at the size of what it shows from its first frame.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { have_exe } from './harness.mjs';
import { with_app, ok, until, open_settings } from './settings_support.mjs';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';
// How long after the quick panel hid by losing the focus a click on the
// menu-bar item is still taken for the click that hid it.
const REOPEN_GUARD_MS = 300;

// The displays the desk draws and the pointer's buttons in the menu bar,
// with the one the pointer is on.
const desk = (app) => app.page.evaluate(() => ({
  desk: [...document.querySelectorAll('.desk-map .desk-display')].map((el) => Number(el.dataset.display)),
  pointer: [...document.querySelectorAll('.pointer-pick .pointer-display')].map((el) => Number(el.dataset.display)),
  on: Number(document.querySelector('.pointer-pick .pointer-display[aria-pressed="true"]')?.dataset.display),
}));

// Waits (on the screen's frames) until the desk and the pointer's buttons
// show exactly `ids`; fails with what they show.
async function desk_shows(app, ids, what) {
  try {
    await app.page.waitForFunction((want) => {
      const ids_of = (sel) => JSON.stringify([...document.querySelectorAll(sel)].map((el) => Number(el.dataset.display)));
      return ids_of('.desk-map .desk-display') === want && ids_of('.pointer-pick .pointer-display') === want;
    }, JSON.stringify(ids), { polling: 'raf', timeout: 5000 });
  } catch (e) {
    throw new Error(`${what}: the screen shows ${JSON.stringify(await desk(app))}, not ${JSON.stringify(ids)}`, { cause: e });
  }
}

test('a virtual display turned off leaves the desk and the pointer\'s buttons with no other action', { skip, timeout: 60000 }, async () => {
  await with_app({ viewport: { width: 1280, height: 800 } }, async (app) => {
    const main = await open_settings(app, 3);
    await main.locator('.row', { has: main.locator('strong:text-is("Monitor")') }).locator('select').selectOption('3');
    await main.click('.settings-card[data-display="3"] button:text-is("Enable")');
    const virtual = await until('a virtual display', async () => (await ok(app, 'list_displays')).find((d) => d.virtual_display));
    await desk_shows(app, [1, 2, 3, virtual.id], 'enabled');
    // The pointer on the virtual display: when it goes, the pointer goes to
    // the main display.
    await app.page.click(`.pointer-pick .pointer-display[data-display="${virtual.id}"]`);
    assert.equal((await desk(app)).on, virtual.id);

    await main.click(`button[data-virtual="${virtual.id}"]`);
    await desk_shows(app, [1, 2, 3], 'turned off');
    assert.equal((await desk(app)).on, 1);
    assert.deepEqual((await ok(app, 'list_displays')).map((d) => d.id), [1, 2, 3]);
  });
});

// Records, on the screen, the quick panel as each drop-down's first frame
// shows it: the window's height and the panel's, whether the volume row is
// there, and the monitors' names. The record is taken when the screen has
// just drawn the window shown, before the browser paints it.
function record_first_frames() {
  const frame = document.querySelector('.frame[data-window="quick"]');
  window.first_frames = [];
  let hidden = frame.classList.contains('hidden');
  new MutationObserver(() => {
    const now = frame.classList.contains('hidden');
    if (hidden && !now) {
      const doc = frame.querySelector('iframe').contentDocument;
      const panel = doc.querySelector('.quick');
      window.first_frames.push({
        window_h: Math.round(frame.getBoundingClientRect().height),
        content: panel ? Math.ceil(panel.getBoundingClientRect().height) : null,
        volume: !!doc.querySelector('.quick-vol'),
        names: [...doc.querySelectorAll('.quick-card[data-display] .quick-name')].map((el) => el.textContent),
      });
    }
    hidden = now;
  }).observe(frame, { attributes: true, attributeFilter: ['class'] });
}

// Waits until the hidden quick window has its panel's height (between the
// 120 and 832 px the program allows), the panel showing the volume row or
// not and a monitor named `name`: what the page does by itself while nobody
// looks at it.
async function hidden_panel_fits(app, want) {
  try {
    await app.page.waitForFunction(({ volume, name }) => {
      const frame = document.querySelector('.frame[data-window="quick"].hidden');
      const doc = frame?.querySelector('iframe').contentDocument;
      const panel = doc?.querySelector('.quick .quick-foot') && doc.querySelector('.quick');
      if (!panel || !!doc.querySelector('.quick-vol') !== volume) return false;
      if (![...doc.querySelectorAll('.quick-name')].some((el) => el.textContent === name)) return false;
      const content = Math.ceil(panel.getBoundingClientRect().height);
      return Math.round(frame.getBoundingClientRect().height) === Math.min(832, Math.max(120, content));
    }, want, { polling: 'raf', timeout: 5000 });
  } catch (e) {
    throw new Error(`the hidden quick panel never fitted its window (${JSON.stringify(want)})`, { cause: e });
  }
}

test('quick panel sections switched off and on in Settings, then dropped down: the window has the panel\'s height in the first frame', { skip, timeout: 60000 }, async () => {
  await with_app({ viewport: { width: 1280, height: 800 } }, async (app) => {
    const main = await open_settings(app, 0);
    await app.page.evaluate(record_first_frames);
    const volume_switch = main.locator('.settings-card:has(h3:text-is("Menu bar")) .setting:has(strong:text-is("Volume")) .switch');
    // A click on the item within 300 ms of the panel hiding by losing the
    // focus is the click that took the focus away, and the program keeps
    // the panel hidden: a person's next drop-down comes later than that.
    let closed_at = 0;
    const drop_down = async (want) => {
      await hidden_panel_fits(app, want);
      const guard_left = closed_at + REOPEN_GUARD_MS - Date.now();
      if (guard_left > 0) await new Promise((r) => setTimeout(r, guard_left));
      await app.page.click('.tray-item[data-tray="main"]');
      await app.page.waitForSelector('.frame[data-window="quick"]:not(.hidden)');
      await app.page.click('.tray-item[data-tray="main"]');
      await app.page.waitForSelector('.frame[data-window="quick"].hidden', { state: 'attached' });
      closed_at = Date.now();
    };

    await drop_down({ volume: true, name: 'Orrin U27' });
    await volume_switch.click();
    await ok(app, 'set_display_name', { display: 2, name: 'Desk' });
    await drop_down({ volume: false, name: 'Desk' });
    await volume_switch.click();
    await drop_down({ volume: true, name: 'Desk' });

    const frames = await app.page.evaluate(() => window.first_frames);
    assert.equal(frames.length, 3, JSON.stringify(frames));
    for (const [i, f] of frames.entries()) {
      assert.equal(f.window_h, Math.min(832, Math.max(120, f.content)), `drop-down ${i + 1}: ${JSON.stringify(f)}`);
    }
    assert.deepEqual(frames.map((f) => f.volume), [true, false, true]);
    assert.deepEqual(frames.map((f) => f.names), [['Orrin U27', 'Orrin F24'], ['Desk', 'Orrin F24'], ['Desk', 'Orrin F24']]);
    assert.ok(frames[1].window_h < frames[0].window_h, JSON.stringify(frames));
    assert.equal(frames[2].window_h, frames[0].window_h);
  });
});
