// The quick panel under the menu-bar item and the minimal level indicator,
// alone and in its window on the simulated screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start, have_exe, visible_texts } from './harness.mjs';
import { stub_machine, install_stub } from './stub_displays.mjs';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';

// Drops the quick panel down from the menu-bar item; resolves with its frame.
async function open_quick(app) {
  await app.main();
  await app.page.click('.tray-item[data-tray="main"]');
  await app.page.waitForSelector('.frame[data-window="quick"]:not(.hidden)');
  const frame = app.page.frame({ name: 'quick' });
  await frame.waitForSelector('.quick .quick-foot');
  return frame;
}

// The quick window's height for a panel `content` pixels high.
const window_for = (content) => Math.min(832, Math.max(120, content));

// The panel's content height and the window's height, measured on the
// screen; with `fitting`, null until the window has the panel's height.
function quick_heights([fitting, min, max]) {
  const frame = document.querySelector('.frame[data-window="quick"]');
  const panel = frame?.querySelector('iframe')?.contentDocument?.querySelector('.quick');
  if (!panel) return null;
  const content = Math.ceil(panel.getBoundingClientRect().height);
  const window_h = Math.round(frame.getBoundingClientRect().height);
  return !fitting || window_h === Math.min(max, Math.max(min, content)) ? { content, window_h } : null;
}

// Both heights once the screen draws the window at the panel's height (or,
// when it does not within 3 s, as they are then). The program holds a call
// for 2 s while an earlier number of its page is missing: a window that
// waits for such a call is late here.
async function fitted_heights(app) {
  try {
    return await (await app.page.waitForFunction(quick_heights, [true, 120, 832], { polling: 'raf', timeout: 3000 })).jsonValue();
  } catch {
    return app.page.evaluate(quick_heights, [false, 120, 832]);
  }
}

test('quick panel: external monitors and the volume; sections off shrink the window', { skip }, async () => {
  const machine = stub_machine();
  machine.handlers.volume_get = () => ({ pct: 35, muted: false });
  machine.handlers.volume_set = ({ pct, muted }) => ({ pct, muted });
  const app = await start({ prepare: (context) => install_stub(context, machine) });
  const errors = [];
  app.page.on('pageerror', (e) => errors.push(String(e)));
  try {
    const quick = await open_quick(app);
    await quick.waitForSelector('.quick-card[data-display="2"] .slider-row input[type=range]:not([disabled])');
    assert.equal(await quick.locator('.quick-card[data-display]').count(), 1, 'the built-in panel gets no slider');
    assert.equal(await quick.textContent('.quick-card[data-display="2"] .quick-name'), 'Studio');
    assert.equal(await quick.inputValue('.quick-card[data-display="2"] input[type=range]'), '70');

    assert.equal(await quick.inputValue('.quick-vol input[type=range]'), '35');
    assert.equal(await quick.getAttribute('.quick-vol button', 'aria-pressed'), 'false');
    await quick.click('.quick-vol button');
    await quick.waitForSelector('.quick-vol button[aria-pressed="true"]');
    assert.deepEqual(machine.sent('volume_set'), [{ pct: 35, muted: true }]);

    const texts = await visible_texts(quick);
    for (const text of ['Tessaron', 'Studio', 'Brightness', 'Warm light', 'Keep Mac awake', 'Theme', 'Default resolution', 'Open Tessaron', 'Quit']) {
      assert.ok(texts.includes(text), `${text} in ${JSON.stringify(texts)}`);
    }
    assert.deepEqual(texts.filter((s) => /[а-яё]/i.test(s)), [], 'every text translated');

    const full = await fitted_heights(app);
    assert.equal(full.window_h, full.content, 'the window fits the panel');

    await quick.evaluate(() => {
      localStorage.setItem('qh-quick', JSON.stringify({ displays: false, volume: false, night: false, awake: false, theme: false }));
      window.dispatchEvent(new Event('focus'));
    });
    await quick.waitForSelector('.quick-vol', { state: 'detached' });
    assert.equal(await quick.locator('.quick-card').count(), 0);
    assert.deepEqual(await quick.$$eval('.quick > *', (els) => els.map((e) => e.className)), ['quick-brand', 'btn-ghost quick-reset', 'quick-foot']);
    const small = await fitted_heights(app);
    assert.equal(small.window_h, window_for(small.content), 'the window follows the smaller panel');
    assert.ok(small.window_h < full.window_h, `${small.window_h} < ${full.window_h}`);
    assert.deepEqual(errors, []);
  } finally {
    await app.stop();
  }
});

test('quick panel: sections switched off and on in quick succession; the window ends at the panel\'s height each time', { skip }, async () => {
  const machine = stub_machine();
  machine.handlers.volume_get = () => ({ pct: 35, muted: false });
  const app = await start({ prepare: (context) => install_stub(context, machine) });
  const errors = [];
  app.page.on('pageerror', (e) => errors.push(String(e)));
  // The next "quick_fit" the page sends is held in the browser until
  // `release`; `sent` resolves once the page has sent it.
  let hold = null;
  await app.context.route('**/ipc/quick_fit', async (route) => {
    const held = hold;
    hold = null;
    if (held) {
      held.seen();
      await held.released;
    }
    await route.continue().catch(() => {}); // the test may have ended first
  });
  const hold_next_fit = () => {
    const h = {};
    h.sent = new Promise((r) => { h.seen = r; });
    h.released = new Promise((r) => { h.release = r; });
    hold = h;
    return h;
  };
  try {
    const quick = await open_quick(app);
    await quick.waitForSelector('.quick-vol');
    await quick.waitForSelector('.quick-card[data-display="2"] .slider-row input[type=range]:not([disabled])');
    const full = await fitted_heights(app);
    assert.equal(full.window_h, window_for(full.content), 'the window fits the whole panel');

    // Every section on or off; the focus rebuilds the panel.
    const switch_sections = (on) => quick.evaluate((on) => {
      const names = ['displays', 'volume', 'night', 'awake', 'theme'];
      localStorage.setItem('qh-quick', JSON.stringify(Object.fromEntries(names.map((n) => [n, on]))));
      window.dispatchEvent(new Event('focus'));
    }, on);
    const placed = (on) => quick.waitForFunction(
      (on) => (on ? ['.quick-card[data-display]', '.quick-vol', '.quick-list'].every((sel) => document.querySelector(sel)) : !document.querySelector('.quick-card')),
      on,
    );
    const fits = async (on, what) => {
      await placed(on);
      const h = await fitted_heights(app);
      assert.equal(h.window_h, window_for(h.content), `${what}: the window follows the panel`);
      assert.equal(h.content === full.content, on, `${what}: the panel ${on ? 'with' : 'without'} its sections`);
    };

    for (const [i, on] of [false, true, false, true].entries()) {
      await switch_sections(on);
      await fits(on, `one change at a time, change ${i + 1}`);
    }
    for (const changes of [[false, true], [false, true, false], [true, false, true, false, true]]) {
      for (const on of changes) await switch_sections(on);
      await fits(changes.at(-1), `changes ${JSON.stringify(changes)} back to back`);
    }
    // A change made while the previous height is on its way: the older
    // height reaches the program first, the newer one last.
    let shown = true;
    for (const on of [true, false, true]) {
      if (shown !== on) {
        await switch_sections(on);
        await fits(on, 'between the held changes');
      }
      shown = on;
      const held = hold_next_fit();
      await switch_sections(!on);
      await held.sent;
      await switch_sections(on);
      held.release();
      await fits(on, `${on ? 'on' : 'off'} while the ${on ? 'smaller' : 'larger'} height is on its way`);
    }
    assert.deepEqual(errors, []);
  } finally {
    await app.stop();
  }
});

test('quick panel: no external monitor; the reset asks twice, says how many monitors it reset and rebuilds without a banner', { skip }, async () => {
  const machine = stub_machine();
  machine.displays.splice(1, 1);
  machine.handlers.reset_modes = () => 1;
  const app = await start({ locale: 'de-DE', prepare: (context) => install_stub(context, machine) });
  try {
    const quick = await open_quick(app);
    await quick.waitForSelector('.quick-card .empty-state');
    assert.equal(await quick.textContent('.quick-card .empty-state'), 'Keine externen Monitore');
    const lists = machine.sent('list_displays').length;
    await quick.click('.quick-reset');
    assert.equal(await quick.textContent('.quick-reset'), 'Sicher? Noch einmal klicken');
    assert.equal(machine.sent('reset_modes').length, 0, 'the first click only asks');
    await quick.click('.quick-reset');
    await quick.waitForFunction((text) => [...document.querySelectorAll('#toasts .toast.success')].some((el) => el.textContent === text), 'Zurückgesetzte Monitore: 1');
    for (let waited = 0; machine.sent('list_displays').length === lists && waited < 3000; waited += 50) await app.page.waitForTimeout(50);
    assert.equal(machine.sent('reset_modes').length, 1);
    assert.ok(machine.sent('list_displays').length > lists, 'rebuilt after the reset');
    assert.equal(await quick.textContent('.quick-reset'), 'Standardauflösung');
    assert.equal(await quick.locator('.confirm').count(), 0);
    await quick.waitForSelector('.quick-reset:not([disabled])');
  } finally {
    await app.stop();
  }
});

// Serves the HUD page's event stream: each connection gets the current
// payload and asks to reconnect at once, so a test can send the next one.
async function hud_page(app, colorScheme) {
  const page = await app.context.newPage();
  await page.emulateMedia({ colorScheme });
  const feed = { payload: null };
  // The stream's address carries the page's id and the key: /events?page=ID&key=KEY.
  await page.route(/\/events(\?|$)/, (route) =>
    route.fulfill({
      status: 200,
      headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' },
      body: `retry: 30\n${feed.payload ? `event: hud\ndata: ${JSON.stringify(feed.payload)}\n\n` : '\n'}`,
    }),
  );
  await page.goto(app.page_url('hud.html', 'hud'));
  await page.waitForSelector('.hud');
  return {
    page,
    async show(payload) {
      feed.payload = payload;
      await page.waitForFunction((p) => document.querySelector('.hud').dataset.kind === p.kind && document.querySelector('.hud-num').textContent === String(p.expect), { ...payload, expect: payload.expect });
      return page.evaluate(() => {
        const pill = document.querySelector('.hud');
        const style = (name) => pill.style.getPropertyValue(name);
        return {
          kind: pill.dataset.kind,
          bg: pill.dataset.bg,
          ink: pill.dataset.ink,
          num: document.querySelector('.hud-num').textContent,
          fill: document.querySelector('.hud-fill').style.width,
          paths: Array.from(document.querySelectorAll('.hud-icon path'), (p) => p.getAttribute('d')),
          solid: document.querySelectorAll('.hud-icon path.solid').length,
          tint: style('--hud-tint'),
          wash: style('--hud-wash'),
          alpha: [style('--hud-bg-a'), style('--hud-icon-a'), style('--hud-bar-a')],
          sun: style('--hud-sun'),
          colour: getComputedStyle(pill).color,
          theme: document.documentElement.dataset.theme,
        };
      });
    },
  };
}

test('HUD page draws an injected indicator record', { skip }, async () => {
  const app = await start();
  const errors = [];
  try {
    await app.main();
    const hud = await hud_page(app, 'dark');
    hud.page.on('pageerror', (e) => errors.push(String(e)));
    const volume = { kind: 'volume', pct: 40, muted: true, label: 'AirPods Pro', tint: 'custom', colors: ['#112233', '#00FF00'], bg: 'custom', bg_colors: ['#000000', '#FFFFFF'], alpha: [0, 0, 55] };
    let v = await hud.show({ ...volume, expect: 0 });
    assert.equal(v.theme, 'dark-slate');
    assert.deepEqual([v.kind, v.num, v.fill, v.solid], ['volume', '0', '0%', 1]);
    assert.equal(v.paths[0], 'M11 5 6 9H3v6h3l5 4z', 'the muted speaker');
    assert.equal(v.paths.length, 2);
    assert.deepEqual([v.tint, v.bg, v.ink, v.wash], ['#00FF00', '', 'dark', 'color-mix(in srgb, #FFFFFF 85%, transparent)']);
    assert.deepEqual(v.alpha, ['0', '0.1', '0.55']);
    assert.equal(v.colour, 'rgb(0, 0, 0)', 'dark ink on a white wash');

    v = await hud.show({ ...volume, muted: false, pct: 50, tint: 'custom', colors: ['#112233', 'green'], bg: 'none', expect: 50 });
    assert.deepEqual([v.num, v.fill, v.tint, v.bg, v.ink, v.wash], ['50', '50%', '', 'none', '', '']);
    assert.notEqual(v.paths[0], 'M11 5 6 9H3v6h3l5 4z', 'headphones for AirPods');

    v = await hud.show({ kind: 'brightness', pct: 140, muted: false, label: '', tint: 'auto', colors: [], bg: 'match', bg_colors: [], alpha: [100, 100, 100], expect: 100 });
    assert.deepEqual([v.num, v.fill, v.sun, v.tint], ['100', '100%', '1', '']);
    assert.equal(v.wash, 'color-mix(in srgb, var(--hud-tint, currentColor) 35%, transparent)');
    assert.deepEqual(errors, []);
  } finally {
    await app.stop();
  }
});

test('the minimal indicator on the simulated screen: icon, bar and number lie inside its window', { skip, timeout: 60000 }, async () => {
  const app = await start();
  try {
    await app.main();
    const ask = async (name, args) => {
      const r = await app.command(name, args);
      assert.ok(!r.err, `${name}: ${r.err}`);
      return r.ok;
    };
    await app.page.check('.access-switch input');
    for (let waited = 0; !(await ask('keys_status')).running && waited < 8000; waited += 100) await app.page.waitForTimeout(100);
    await ask('keys_set', { settings: { ...(await ask('keys_status')).settings, osd: 'minimal' } });
    // The 4K monitor's brightness: the program shows its own indicator.
    await app.page.click('.pointer-display[data-display="2"]');
    const key = app.page.locator('.media-key[data-key="brightness_up"]');
    await key.dispatchEvent('pointerdown');
    await key.dispatchEvent('pointerup');
    // Read while the window shows (it hides 1.5 s after the key).
    const seen = await app.page.waitForFunction(() => {
      const frame = document.querySelector('.frame[data-window="hud"]:not(.hidden)');
      const doc = frame?.querySelector('iframe').contentDocument;
      const num = doc?.querySelector('.hud-num');
      if (!num || !num.textContent) return null;
      const inner = frame.querySelector('iframe').getBoundingClientRect();
      const box = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
      const at = (el) => {
        const r = el.getBoundingClientRect();
        return { left: r.left + inner.left, top: r.top + inner.top, right: r.right + inner.left, bottom: r.bottom + inner.top, width: r.width, height: r.height };
      };
      return {
        window: box(frame.getBoundingClientRect()),
        parts: Object.fromEntries(['.hud', '.hud-icon', '.hud-track', '.hud-num'].map((sel) => [sel, at(doc.querySelector(sel))])),
        num: num.textContent,
      };
    }, null, { polling: 'raf', timeout: 10000 });
    const { window: win, parts, num } = await seen.jsonValue();
    assert.match(num, /^\d+$/);
    assert.equal(Math.round(win.bottom - win.top), 44, 'the window is the indicator\'s 44 px');
    for (const [sel, r] of Object.entries(parts)) {
      assert.ok(r.width > 0 && r.height > 0, `${sel} is drawn`);
      assert.ok(r.left >= win.left - 0.5 && r.right <= win.right + 0.5 && r.top >= win.top - 0.5 && r.bottom <= win.bottom + 0.5,
        `${sel} ${JSON.stringify(r)} inside the window ${JSON.stringify(win)}`);
    }
  } finally {
    await app.stop();
  }
});
