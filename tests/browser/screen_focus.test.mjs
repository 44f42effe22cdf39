// The simulated screen as a Mac: the window the program focuses has its
// page focused (the quick panel drops down built afresh, the monitor page's
// hints look again when the user comes back from the system's settings), the
// media keys work whichever window has the keyboard, and the minimal
// indicator is seen whole on a small screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { with_app, have_exe } from './harness.mjs';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';

async function ok(app, name, args = {}) {
  const r = await app.command(name, args);
  assert.ok(!r.err, `${name}: ${r.err}`);
  return r.ok;
}

// Waits for `check` (run on the screen with `arg`) to return something;
// on time-out, fails with what `check` last saw.
async function seen(app, what, check, arg, timeout = 10000) {
  try {
    return await (await app.page.waitForFunction(check, arg, { polling: 'raf', timeout })).jsonValue();
  } catch (e) {
    const last = await app.page.evaluate(check, { ...arg, last: true }).catch(() => null);
    throw new Error(`timed out: ${what} (last ${JSON.stringify(last)})`, { cause: e });
  }
}

// The quick panel as the screen shows it, once its page has the focus,
// shows the volume or not (`volume`) and the monitor name `name`, and its
// window has the panel's height (between the 120 and 832 px the program
// allows); with `last`, whatever it shows.
function quick_shows({ volume, name, last }) {
  const frame = document.querySelector('.frame[data-window="quick"]:not(.hidden)');
  const doc = frame?.querySelector('iframe').contentDocument;
  const panel = doc?.querySelector('.quick .quick-foot') && doc.querySelector('.quick');
  if (!panel) return last ? 'no panel' : null;
  const state = {
    volume: !!doc.querySelector('.quick-vol'),
    names: [...doc.querySelectorAll('.quick-card[data-display] .quick-name')].map((el) => el.textContent),
    window_h: Math.round(frame.getBoundingClientRect().height),
    content: Math.ceil(panel.getBoundingClientRect().height),
    focused: doc.hasFocus(),
  };
  const fits = state.window_h === Math.min(832, Math.max(120, state.content));
  return last || (state.focused && state.volume === volume && state.names.includes(name) && fits) ? state : null;
}

const click_item = (app) => app.page.click('.tray-item[data-tray="main"]');

test('the quick panel drops down built afresh: a section switched off and a monitor renamed show at once, in a window that fits, with no click inside', { skip, timeout: 60000 }, async () => {
  await with_app({ viewport: { width: 1280, height: 800 } }, async (app) => {
    const main = await app.main();
    await click_item(app);
    const before = await seen(app, 'the whole panel', quick_shows, { volume: true, name: 'Orrin U27' });
    await click_item(app);
    await app.page.waitForSelector('.frame[data-window="quick"].hidden', { state: 'attached' });

    // Settings › General › Menu bar: the volume off, as the user switches it.
    await main.click('.sidebar .nav-item >> nth=1');
    await main.click('.tabs button >> nth=0');
    await main.click('.settings-card:has(h3:text-is("Menu bar")) .setting:has(strong:text-is("Volume")) .switch');
    assert.equal(await main.evaluate(() => JSON.parse(localStorage.getItem('qh-quick')).volume), false);
    await ok(app, 'set_display_name', { display: 2, name: 'Desk' });

    await click_item(app);
    const after = await seen(app, 'the panel without the volume, with the new name', quick_shows, { volume: false, name: 'Desk' });
    assert.ok(after.window_h < before.window_h, `the window shrank: ${after.window_h} < ${before.window_h}`);
    const box = await app.page.locator('.frame[data-window="quick"]').boundingBox();
    assert.ok(box.y + box.height <= 800, `the panel ends inside the screen: ${JSON.stringify(box)}`);
  });
});

test('a press inside another window\'s page makes it the key window: the quick panel, losing the focus, goes', { skip, timeout: 60000 }, async () => {
  await with_app({ viewport: { width: 1280, height: 800 } }, async (app) => {
    const main = await app.main();
    await click_item(app);
    await seen(app, 'the whole panel', quick_shows, { volume: true, name: 'Orrin U27' });
    assert.equal(await main.evaluate(() => document.hasFocus()), false, 'the panel has the keyboard');
    await main.click('.monitor-view h1, .monitor-view h2 >> nth=0');
    await app.page.waitForSelector('.frame[data-window="quick"].hidden', { state: 'attached', timeout: 10000 });
    await app.page.waitForSelector('.frame[data-window="main"].focused', { timeout: 10000 });
    assert.equal(await main.evaluate(() => document.hasFocus()), true, 'the main window\'s page has the keyboard');
  });
});

test('the monitor page\'s hints look again when Accessibility is switched in the screen\'s menu bar and the window has the focus back', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    const main = await app.main();
    const hint = (text) => main.locator('.monitor-view .hints .hint', { hasText: text });
    await hint('Grant permission').waitFor();
    await hint('Install').waitFor();
    // The fans' hint keeps the block in the page, so the keys' hint can
    // come back with it.
    for (const [trusted, state] of [[true, 'detached'], [false, 'attached'], [true, 'detached']]) {
      await app.page.setChecked('.access-switch input', trusted);
      await hint('Grant permission').waitFor({ state, timeout: 10000 });
      assert.equal(await hint('Install').count(), 1, 'the fans\' hint stays');
      assert.equal(await main.evaluate(() => document.hasFocus()), true, 'the main window\'s page has the focus back');
    }
  });
});

test('the Accessibility switch keeps what the user switched it to while a state read before reaches the screen', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    const main = await app.main();
    // The switch's action is held on its way, so the program still says
    // "not trusted" in the state it pushes for the main window's focus.
    let release;
    const held = new Promise((r) => { release = r; });
    await app.page.route('**/__shell/action', async (route) => {
      if (route.request().postData()?.includes('"accessibility"')) await held;
      await route.continue();
    });
    await app.page.click('.frame[data-window="main"] .titlebar .title');  // the screen's own page has the keyboard
    await main.waitForFunction(() => document.hasFocus(), null, { timeout: 10000 });
    await app.page.click('.access-switch input');
    assert.equal(await main.evaluate(() => document.hasFocus()), false);
    await ok(app, 'show_main');
    await main.waitForFunction(() => document.hasFocus(), null, { timeout: 10000 });  // that state was drawn
    assert.equal(await app.page.isChecked('.access-switch input'), true, 'the switch stays as the user left it');
    release();
    await app.page.waitForFunction(async (key) => (await (await fetch('/__shell/state', { headers: { 'X-Tessaron-Key': key } })).json()).screen?.accessibility?.trusted === true, app.key, { timeout: 10000 });
    assert.equal(await app.page.isChecked('.access-switch input'), true);
    assert.equal((await ok(app, 'keys_status')).trusted, true);
  });
});

test('the media keys work whichever window has the keyboard: the screen, the main window, the quick panel; a click on a title bar gives the window\'s page the keyboard', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    const main = await app.main();
    await app.page.check('.access-switch input');
    for (let waited = 0; !(await ok(app, 'keys_status')).running; waited += 100) {
      assert.ok(waited < 8000, 'the key tap runs');
      await app.page.waitForTimeout(100);
    }
    await ok(app, 'volume_set', { pct: 50, muted: false });
    const volume_after = async (key, moves) => {
      const from = (await ok(app, 'volume_get')).pct;
      await app.page.keyboard.press(key);
      for (let waited = 0; ; waited += 100) {
        const pct = (await ok(app, 'volume_get')).pct;
        if (Math.sign(pct - from) === moves) return pct;
        assert.ok(waited < 8000, `${key} moves the volume from ${from} (now ${pct})`);
        await app.page.waitForTimeout(100);
      }
    };
    await main.waitForFunction(() => document.hasFocus(), null, { timeout: 10000 });  // the main window has the keyboard
    await volume_after('F12', 1);
    // A click on the screen's own controls leaves the main window focused
    // for the program; a click on its title bar gives its page the keyboard
    // again.
    await app.page.click('.pointer-display[data-display="1"]');
    assert.equal(await main.evaluate(() => document.hasFocus()), false, 'the menu bar has the keyboard');
    await volume_after('F11', -1);
    await app.page.click('.frame[data-window="main"] .titlebar .title');
    await main.waitForFunction(() => document.hasFocus(), null, { timeout: 10000 });
    await volume_after('F12', 1);
    await click_item(app);
    await seen(app, 'the quick panel with the keyboard', quick_shows, { volume: true, name: 'Orrin U27' });
    await volume_after('F11', -1);
    await click_item(app);
    await app.page.waitForSelector('.frame[data-window="quick"].hidden', { state: 'attached' });
    assert.equal(await app.page.evaluate(() => document.activeElement?.closest('.menubar') != null), true, 'the menu bar has the keyboard');
    await volume_after('F12', 1);
  });
});

// Measures the minimal indicator's window and its parts the moment the
// window shows with a number in it (into window.hud_seen), however briefly
// it shows: the window hides 1.5 s after the key, which a busy machine can
// let pass between two looks.
function watch_hud() {
  window.hud_seen = null;
  const frame = document.querySelector('.frame[data-window="hud"]');
  const iframe = frame.querySelector('iframe');
  const doc = iframe.contentDocument;
  const box = (r, dx = 0, dy = 0) => ({ left: r.left + dx, top: r.top + dy, right: r.right + dx, bottom: r.bottom + dy });
  const look = () => {
    if (window.hud_seen || frame.classList.contains('hidden') || !doc.querySelector('.hud-num')?.textContent) return;
    const inner = iframe.getBoundingClientRect();
    const parts = {};
    for (const sel of ['.hud', '.hud-icon', '.hud-track', '.hud-num']) {
      parts[sel] = box(doc.querySelector(sel).getBoundingClientRect(), inner.left, inner.top);
    }
    window.hud_seen = { window: box(frame.getBoundingClientRect()), parts, at: [+frame.dataset.x, +frame.dataset.y] };
    watcher.disconnect();
  };
  const watcher = new MutationObserver(look);
  watcher.observe(frame, { attributes: true });
  watcher.observe(doc.body, { subtree: true, childList: true, characterData: true });
}

test('the minimal indicator is seen whole at 1280×800, drawn where its display is drawn, on each display', { skip, timeout: 60000 }, async () => {
  const viewport = { width: 1280, height: 800 };
  await with_app({ viewport }, async (app) => {
    await app.main();
    await app.page.check('.access-switch input');
    for (let waited = 0; !(await ok(app, 'keys_status')).running; waited += 100) {
      assert.ok(waited < 8000, 'the key tap runs');
      await app.page.waitForTimeout(100);
    }
    await ok(app, 'keys_set', { settings: { ...(await ok(app, 'keys_status')).settings, osd: 'minimal' } });
    const displays = await app.page.evaluate(() => [...document.querySelectorAll('.desk-display')].map((el) => {
      const r = el.getBoundingClientRect();
      return { id: +el.dataset.display, left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    }));
    assert.deepEqual(displays.map((d) => d.id), [1, 2, 3]);
    for (const display of displays) {
      await app.page.click(`.pointer-display[data-display="${display.id}"]`);
      await app.page.evaluate(watch_hud);
      const key = app.page.locator('.media-key[data-key="volume_up"]');
      await key.dispatchEvent('pointerdown');
      await key.dispatchEvent('pointerup');
      const { window: win, parts, at } = await seen(app, `the indicator on display ${display.id}`, () => window.hud_seen, {});
      const where = `display ${display.id}, placed at ${at}`;
      assert.equal(Math.round(win.bottom - win.top), 44, `${where}: the window is the indicator's 44 px`);
      assert.ok(win.left >= 0 && win.top >= 24 && win.right <= viewport.width && win.bottom <= viewport.height,
        `${where}: the window ${JSON.stringify(win)} lies inside the screen, below the menu bar`);
      for (const [sel, r] of Object.entries(parts)) {
        assert.ok(r.right > r.left && r.bottom > r.top, `${where}: ${sel} is drawn`);
        assert.ok(r.left >= win.left - 0.5 && r.right <= win.right + 0.5 && r.top >= win.top - 0.5 && r.bottom <= win.bottom + 0.5,
          `${where}: ${sel} ${JSON.stringify(r)} inside the window ${JSON.stringify(win)}`);
      }
      const cx = (win.left + win.right) / 2;
      const cy = (win.top + win.bottom) / 2;
      assert.ok(cx >= display.left && cx <= display.right && cy >= display.top && cy <= display.bottom,
        `${where}: the window's centre (${cx}, ${cy}) over its display on the desk ${JSON.stringify(display)}`);
      await app.page.waitForSelector('.frame[data-window="hud"].hidden', { state: 'attached', timeout: 5000 });
    }
  });
});
