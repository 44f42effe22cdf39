// What a new user meets first: the quick panel's first drag, a clean console
// on every page and view, the collapsed sidebar, and buttons that say what
// they did.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start, have_exe, displays_or_skip } from './harness.mjs';
import { stub_machine, install_stub } from './stub_displays.mjs';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';

test('quick panel: the first drag after opening it reaches "volume_set" with the final value', { skip, timeout: 60000 }, async () => {
  const machine = stub_machine();
  let level = { pct: 20, muted: false };
  // Slow reads: the rebuild that focus starts lands in the middle of the drag.
  const slow = (value) => new Promise((resolve) => setTimeout(() => resolve(value), 400));
  machine.handlers.volume_get = () => slow(level);
  machine.handlers.volume_set = ({ pct, muted }) => {
    level = { pct, muted };
    return level;
  };
  const list = machine.handlers.list_displays;
  machine.handlers.list_displays = () => slow(list());
  // Every read of the build is answered here: the program answers a page's
  // calls in the order the page numbered them, and would wait for the
  // numbers that the stand-in took.
  machine.handlers.night_status = () => slow({ on: false, strength: 0.5, mode: 0, from: 0, to: 0, sun: false });
  machine.handlers.awake_get = () => slow({ on: false, display: false, minutes: 0, until: 0 });
  machine.handlers.quick_fit = () => null;
  const app = await start({ prepare: (context) => install_stub(context, machine) });
  const errors = [];
  app.page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await app.main();
    await app.page.click('.tray-item[data-tray="main"]');
    await app.page.waitForSelector('.frame[data-window="quick"]:not(.hidden)');
    const quick = app.page.frame({ name: 'quick' });
    await quick.waitForSelector('.quick-vol input[type=range]');
    const first = await quick.$('.quick-vol input[type=range]');

    const box = await app.page.locator('.frame[data-window="quick"] iframe').boundingBox();
    const r = await first.boundingBox();
    const y = r.y + r.height / 2;
    // The frame's own coordinates are inside the screen page's.
    assert.ok(r.x >= box.x && r.y >= box.y);
    await app.page.mouse.move(r.x + 4, y);
    await app.page.mouse.down();
    // Clicking into the panel focuses its window, which rebuilds it.
    await quick.evaluate(() => window.dispatchEvent(new Event('focus')));
    for (let i = 1; i <= 10; i++) {
      await app.page.mouse.move(r.x + 4 + ((r.width - 8) * i) / 10, y);
      await app.page.waitForTimeout(60);
    }
    await app.page.mouse.up();

    // The slider under the pointer was the one the drag moved to the end.
    assert.equal(await first.evaluate((el) => el.isConnected), true, 'the slider was not replaced while held');
    await quick.waitForFunction(() => document.querySelector('.quick-vol .slider-val')?.textContent === '100');
    for (let waited = 0; machine.sent('volume_set').at(-1)?.pct !== 100 && waited < 3000; waited += 50) await app.page.waitForTimeout(50);
    assert.deepEqual(machine.sent('volume_set').at(-1), { pct: 100, muted: false });
    // The rebuild that waited for the release does not take the value back.
    await app.page.waitForTimeout(1200);
    assert.equal(await quick.inputValue('.quick-vol input[type=range]'), '100');
    assert.deepEqual(errors, []);
  } finally {
    await app.stop();
  }
});

test('no page logs a console error: every view of the main window, the quick panel and the HUD', { skip, timeout: 90000 }, async (t) => {
  const app = await start({ locale: 'fr-FR', viewport: { width: 1280, height: 800 } });
  const problems = [];
  const watch = (page) => {
    page.on('console', (m) => {
      if (m.type() === 'error') problems.push(`${m.location()?.url || ''}: ${m.text()}`);
    });
    page.on('pageerror', (e) => problems.push(String(e)));
    page.on('response', (r) => {
      if (r.status() >= 400) problems.push(`${r.status()} ${new URL(r.url()).pathname}`);
    });
  };
  watch(app.page);
  try {
    const main = await app.main();
    const list = await displays_or_skip(t, app);
    if (!list) return;
    for (const d of list) {
      await main.click(`.sidebar .disp[data-display="${d.id}"]`);
      await main.waitForSelector(`.sidebar .disp.active[data-display="${d.id}"]`);
      await main.waitForSelector('.monitor-page .tool-panel > *');
    }
    await main.click('.sidebar .nav-item:has(.icon--activity)');
    await main.waitForSelector('.sidebar .nav-item.active:has(.icon--activity)');
    await main.click('.sidebar .nav-item:has(.icon--gear)');
    await main.waitForSelector('.settings-page .card');
    const tabs = await main.locator('.tabs [role=tab]').count();
    assert.ok(tabs >= 5);
    for (let i = 0; i < tabs; i++) {
      await main.locator('.tabs [role=tab]').nth(i).click();
      await main.waitForSelector(`.tabs [role=tab]:nth-child(${i + 1})[aria-selected=true]`);
    }
    await app.page.click('.tray-item[data-tray="main"]');
    await app.page.waitForSelector('.frame[data-window="quick"]:not(.hidden)');
    await app.page.frame({ name: 'quick' }).waitForSelector('.quick .quick-foot');

    // Every page asks for the icon and gets it.
    for (const [file, label] of [['index.html', 'main'], ['quick.html', 'quick'], ['hud.html', 'hud']]) {
      const page = await app.context.newPage();
      watch(page);
      await page.goto(app.page_url(file, label));
      await page.waitForFunction(() => document.getElementById('app').childElementCount > 0);
      const icons = await page.evaluate(async () => {
        const hrefs = [...document.querySelectorAll('link[rel~=icon]')].map((l) => l.href);
        return Promise.all([...hrefs, '/favicon.ico'].map(async (u) => [u, (await fetch(u)).status, (await fetch(u)).headers.get('content-type')]));
      });
      for (const [u, status, type] of icons) {
        assert.equal(status, 200, `${file}: ${u}`);
        assert.match(type, /^image\//, `${file}: ${u}`);
      }
      await page.waitForTimeout(300);
      await page.close();
    }
    await app.page.waitForTimeout(500);
    assert.deepEqual(problems, []);
  } finally {
    await app.stop();
  }
});

test('collapsed sidebar: each monitor shows its number', { skip, timeout: 60000 }, async (t) => {
  const app = await start({});
  try {
    const main = await app.main();
    const list = await displays_or_skip(t, app);
    if (!list) return;
    await main.click('.side-fold');
    await main.waitForSelector('#app.side-collapsed');
    const seen = await main.$$eval('.sidebar .disp', (els) => els.map((el) => {
      const num = el.querySelector('.disp-num');
      const r = num.getBoundingClientRect();
      const b = el.getBoundingClientRect();
      return { text: num.textContent, shown: num.checkVisibility() && r.width > 0, inside: r.left >= b.left && r.right <= b.right };
    }));
    assert.deepEqual(seen, list.map((d, i) => ({ text: String(i + 1), shown: true, inside: true })));
    assert.equal(await main.evaluate(() => localStorage.getItem('tq.sidebar.collapsed')), '1');
  } finally {
    await app.stop();
  }
});

test('monitor page: resetting software dimming says so; a dead contrast row never shows on the built-in panel', { skip, timeout: 60000 }, async () => {
  const machine = stub_machine();
  machine.handlers.dim_reset = () => null;
  // The built-in panel has no DDC: its contrast read fails.
  machine.handlers.ddc_read = ({ display, code }) => {
    if (display === 1) throw 'no DDC channel for this display (built-in, virtual or not connected over DP/HDMI/USB-C)';
    return code === 96 ? { value: 0x0f11, max: 0 } : { value: 50, max: 100 };
  };
  const app = await start({ locale: 'es-ES', prepare: (context) => install_stub(context, machine) });
  const errors = [];
  app.page.on('pageerror', (e) => errors.push(String(e)));
  try {
    const main = await app.main();
    await main.waitForSelector('.monitor-page .display-name:text-is("Panel")');
    // Watch the contrast row through the rebuilds that follow.
    await main.evaluate(() => {
      window.contrast_seen = 0;
      window.contrast_watch = new MutationObserver(() => {
        for (const row of document.querySelectorAll('.slider-row')) {
          if (row.querySelector('.slider-label')?.textContent === 'Contraste' && !row.hidden) window.contrast_seen++;
        }
      });
      window.contrast_watch.observe(document.querySelector('.content'), { subtree: true, childList: true, attributeFilter: ['hidden'] });
    });
    for (let i = 0; i < 3; i++) {
      await main.click('.sidebar .refresh');
      await main.waitForTimeout(800);
    }
    assert.equal(await main.evaluate(() => window.contrast_seen), 0, 'the contrast row never appeared');
    await main.evaluate(() => window.contrast_watch.disconnect());

    await main.click('.hero-info button:has-text("Restablecer atenuación por software")');
    await main.waitForFunction((text) => [...document.querySelectorAll('#toasts .toast.success')].some((el) => el.textContent === text), 'Atenuación por software restablecida');
    assert.equal(machine.sent('dim_reset').length, 1);
    assert.deepEqual(errors, []);
  } finally {
    await app.stop();
  }
});

test('a dead DDC slider explains itself in the page\'s language', { skip, timeout: 60000 }, async () => {
  const machine = stub_machine();
  machine.handlers.ddc_read = () => {
    throw 'monitor did not answer DDC (unsupported or busy)';
  };
  const app = await start({ locale: 'ja-JP', prepare: (context) => install_stub(context, machine) });
  try {
    const main = await app.main();
    await main.click('.disp[data-display="2"]');
    const note = await main.waitForSelector('.slider-row .slider-note:text-is("モニタが DDC に応答しませんでした（非対応または使用中）")', { timeout: 10000 });
    assert.ok(note);
  } finally {
    await app.stop();
  }
});

test('rebuilding the monitor page moves none of its cards', { skip, timeout: 60000 }, async (t) => {
  const app = await start({ viewport: { width: 1280, height: 800 } });
  try {
    const main = await app.main();
    const list = await displays_or_skip(t, app);
    if (!list) return;
    // The 4K monitor answers DDC (its input source loads late); then the
    // built-in panel, whose contrast row has nothing to show.
    for (const d of [list.find((x) => x.name === 'Orrin U27'), list.find((x) => x.builtin)]) {
      await main.click(`.sidebar .disp[data-display="${d.id}"]`);
      await main.waitForSelector('.monitor-page .tool-panel > :not(.lazy-slot)');
      await main.waitForFunction(() => !document.querySelector('.monitor-page .lazy-slot'));
      await main.waitForTimeout(1500);
      // Every frame, the cards' heights while the page is built three times.
      await main.evaluate(() => {
        window.seen = new Set();
        const sample = () => {
          const cards = ['.hero', '.size-card', '.side-card', '.tools'].map((s) => document.querySelector(`.monitor-page ${s}`)?.offsetHeight);
          window.seen.add(cards.join(' '));
          window.sampling = requestAnimationFrame(sample);
        };
        sample();
      });
      for (let i = 0; i < 3; i++) {
        await main.click('.sidebar .refresh');
        await main.waitForTimeout(1500);
      }
      const seen = await main.evaluate(() => {
        cancelAnimationFrame(window.sampling);
        return [...window.seen];
      });
      assert.equal(seen.length, 1, `${d.name}: card heights seen: ${seen.join(' | ')}`);
    }
  } finally {
    await app.stop();
  }
});
