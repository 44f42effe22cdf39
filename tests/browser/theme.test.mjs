// Themes across the windows, the first paint, the style library with its
// codes, interface scale and font size, and reduced motion.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start, have_exe, visible_texts } from './harness.mjs';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';

async function open_editor(app) {
  const main = await app.main();
  await main.click('.side-nav .nav-item:nth-child(2)');
  await main.click('.tabs button:nth-child(3)');
  await main.waitForSelector('.theme-editor');
  return main;
}

async function open_quick(app) {
  await app.page.click('.tray-item[data-tray="main"]');
  await app.page.waitForSelector('.frame[data-window="quick"]:not(.hidden)');
  const frame = app.page.frame({ name: 'quick' });
  await frame.waitForSelector('.quick .quick-foot');
  return frame;
}

// The HUD page on its own tab (same origin, so it shares local storage),
// with an event stream that sends nothing.
async function open_hud(app) {
  const page = await app.context.newPage();
  await page.route(/\/events(\?|$)/, (route) => route.fulfill({
    status: 200, headers: { 'Content-Type': 'text/event-stream' }, body: 'retry: 60000\n\n',
  }));
  await page.goto(app.page_url('hud.html', 'hud'));
  await page.waitForSelector('.hud');
  return page;
}

const look = (target) => target.evaluate(() => {
  const root = document.documentElement;
  return { theme: root.dataset.theme, accent: root.style.getPropertyValue('--accent'), bg: root.style.getPropertyValue('--bg-primary') };
});

async function wait_theme(target, theme) {
  await target.waitForFunction((id) => document.documentElement.dataset.theme === id, theme, { timeout: 5000 });
}

// Clicks through the element itself: the quick panel may lie over the main window.
const press = (frame, selector) => frame.$eval(selector, (el) => el.click());

const storage = (frame, keys) => frame.evaluate((ks) => Object.fromEntries(ks.map((k) => [k, localStorage.getItem(k)])), keys);

test('a family and appearance chosen in the main window reach the quick panel and the HUD', { skip }, async () => {
  const app = await start({ colorScheme: 'light' });
  try {
    const main = await open_editor(app);
    const quick = await open_quick(app);
    const hud = await open_hud(app);
    for (const target of [main, quick, hud]) assert.equal((await look(target)).theme, 'light-slate');

    await press(main, '.theme-swatch[data-theme-id="dark-nord"]');
    for (const target of [main, quick, hud]) await wait_theme(target, 'dark-nord');
    assert.deepEqual(await storage(main, ['qh-mode', 'qh-pref-dark', 'qh-custom-dark']),
      { 'qh-mode': 'dark', 'qh-pref-dark': 'dark-nord', 'qh-custom-dark': 'null' });
    // The panel rebuilds when it drops down again (focus) and marks the new mode.
    await quick.evaluate(() => window.dispatchEvent(new Event('focus')));
    await quick.waitForSelector('.quick-seg button.active[data-mode="dark"]');

    await press(main, '.theme-family[data-family="terra"] .theme-swatch[data-theme-id="light-terra"]');
    for (const target of [main, quick, hud]) await wait_theme(target, 'light-terra');
    // Terra has its own colours, not the light-slate fallback.
    assert.equal(await main.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(242, 241, 236)');

    // Willow is not offered, but a dark theme stored under its id still
    // paints, in its OLED form too.
    assert.equal(await main.locator('.theme-family').count(), 11);
    assert.equal(await main.locator('.theme-family[data-family="willow"]').count(), 0);
    await app.page.evaluate(() => {
      localStorage.setItem('qh-pref-dark', 'dark-willow');
      localStorage.setItem('qh-mode', 'dark');
    });
    for (const target of [main, quick, hud]) await wait_theme(target, 'dark-willow');
    await press(main, '.theme-editor .switch input');
    for (const target of [main, quick, hud]) await wait_theme(target, 'oled-willow');
    assert.equal(await hud.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg-primary').trim()), '#000000');

    await press(main, '.theme-modes [data-mode="light"]');
    for (const target of [main, quick, hud]) await wait_theme(target, 'light-terra');
    // The panel's Theme control follows at once, not at its next drop-down.
    await quick.waitForSelector('.quick-seg button.active[data-mode="light"]', { timeout: 5000 });

    // A custom accent applied from the library reaches the others too.
    await press(main, '.theme-tabs [data-tab="custom"]');
    await press(main, '.theme-accent[data-colour="#14b8a6"]');
    await press(main, '[data-act="save"]');
    await press(main, '.theme-preset .theme-preset-main');
    for (const target of [quick, hud]) {
      await target.waitForFunction(() => document.documentElement.style.getPropertyValue('--accent') === '#14b8a6', null, { timeout: 5000 });
    }

    // And the other way: the quick panel's mode reaches the editor's status.
    await press(quick, '.quick-seg button[data-mode="system"]');
    await main.waitForSelector('.theme-modes button.active[data-mode="system"]', { timeout: 5000 });
  } finally {
    await app.stop();
  }
});

test('the first paint already has the stored theme, custom colours and scale', { skip }, async () => {
  const app = await start({ colorScheme: 'light' });
  try {
    const main = await app.main();
    await main.evaluate(() => {
      localStorage.setItem('qh-mode', 'dark');
      localStorage.setItem('qh-pref-dark', 'dark-sakura');
      localStorage.setItem('qh-custom-dark', JSON.stringify({ name: 'N', accent: '#22c55e', bgType: 'auto', bgColor: null }));
      localStorage.setItem('qh-zoom', '125');
    });
    // Every later document records its theme at the first frame and every
    // change of data-theme after that.
    await app.context.addInitScript(() => {
      const seen = [];
      window.__theme_seen = seen;
      new MutationObserver(() => seen.push(document.documentElement.dataset.theme))
        .observe(document, { subtree: true, attributes: true, attributeFilter: ['data-theme'] });
      requestAnimationFrame(() => {
        const root = document.documentElement;
        window.__first_frame = {
          theme: root.dataset.theme,
          accent: getComputedStyle(root).getPropertyValue('--accent').trim(),
          scale: getComputedStyle(root).getPropertyValue('--ui-scale').trim(),
        };
      });
    });
    await main.evaluate(() => location.reload());
    const again = app.page.frame({ name: 'main' });
    await again.waitForSelector('.sidebar .side-brand');
    await again.waitForFunction(() => window.__first_frame);
    assert.deepEqual(await again.evaluate(() => window.__first_frame), { theme: 'dark-sakura', accent: '#22c55e', scale: '1.25' });
    const seen = await again.evaluate(() => window.__theme_seen);
    assert.ok(seen.length >= 1 && seen.every((id) => id === 'dark-sakura'), `themes set: ${seen.join(', ')}`);
  } finally {
    await app.stop();
  }
});

test('a custom style saved, copied as a code and imported in a fresh profile', { skip }, async () => {
  let code;
  const first = await start({ colorScheme: 'light' });
  try {
    const main = await open_editor(first);
    await main.click('.theme-tabs [data-tab="custom"]');
    await main.click('.theme-accent[data-colour="#8b5cf6"]');
    await main.click('.theme-shade[data-colour="#1a1b26"]');
    assert.deepEqual(await look(main), { theme: 'light-slate', accent: '#8b5cf6', bg: '#1a1b26' }, 'the preview applies at once');
    assert.equal((await storage(main, ['qh-presets']))['qh-presets'], null, 'nothing saved yet');

    await main.fill('.theme-name', 'Dusk');
    await main.click('[data-act="save"]');
    assert.equal(await main.textContent('.theme-message.ok'), 'Style saved as Dark — \'Apply\' will add it to the status');
    await main.fill('.theme-name', 'dusk');
    await main.click('[data-act="save"]');
    assert.equal(await main.textContent('.theme-message.error'), 'Style \'dusk\' already exists — choose another name');
    const presets = JSON.parse((await storage(main, ['qh-presets']))['qh-presets']);
    assert.equal(presets.length, 1);
    assert.match(presets[0].id, /^[0-9a-z]{7}$/);
    assert.deepEqual({ ...presets[0], id: null },
      { id: null, name: 'Dusk', theme: 'light-slate', accent: '#8b5cf6', bgMode: 'dark', bgColor: '#1a1b26', slot: 'dark' });

    await main.click('.theme-preset [data-act="code"]');
    code = await main.inputValue('.theme-import');
    assert.equal(code, 'TMT-light_slate-8b5cf6-D-1a1b26-D');
    assert.equal(await main.textContent('.theme-message.ok'), `Style code copied: ${code}`);
  } finally {
    await first.stop();
  }

  const second = await start({ colorScheme: 'light', locale: 'de-DE' });
  try {
    const main = await open_editor(second);
    await main.click('.theme-tabs [data-tab="custom"]');
    for (const bad of ['TMT-light_slate', 'TMT-dark_neon-none-T-none-N', 'hello']) {
      await main.fill('.theme-import', bad);
      await main.click('[data-act="import"]');
      assert.equal(await main.textContent('.theme-message.error'), 'Ungültiges TMT-Codeformat', bad);
      assert.equal(await main.inputValue('.theme-import'), bad, 'a refused code stays for correcting');
    }
    assert.equal((await storage(main, ['qh-presets']))['qh-presets'], null, 'refused codes change nothing');

    await main.fill('.theme-import', `  ${code}  `);
    await main.click('[data-act="import"]');
    assert.equal(await main.textContent('.theme-message.ok'), 'Stil importiert');
    assert.equal(await main.inputValue('.theme-import'), '');
    assert.equal(await main.textContent('.theme-preset-name'), 'Importieren Daylight');

    await main.click('.theme-preset .theme-preset-main');
    assert.deepEqual(await look(main), { theme: 'dark-slate', accent: '#8b5cf6', bg: '#1a1b26' });
    assert.deepEqual(await storage(main, ['qh-mode', 'qh-pref-light']), { 'qh-mode': 'dark', 'qh-pref-light': 'light-slate' });
    assert.equal(await main.textContent('.theme-slot[data-slot="dark"] b'), 'Importieren Daylight');
  } finally {
    await second.stop();
  }
});

test('sliders and pickers update in place while dragged and rebuild on release', { skip }, async () => {
  const app = await start();
  try {
    const main = await open_editor(app);
    await main.click('.theme-tabs [data-tab="custom"]');
    const hue = await main.$('.theme-hue');
    for (const value of ['10', '200', '290']) {
      await hue.evaluate((el, v) => { el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })); }, value);
      assert.equal(await hue.evaluate((el) => el.isConnected), true, 'the hue slider survives a move');
    }
    const mid = await main.evaluate(() => ({
      accent: document.documentElement.style.getPropertyValue('--accent'),
      picker: document.querySelector('.theme-accent-card input[type=color]').value,
      hint: document.querySelector('.theme-accent-hint').textContent,
    }));
    assert.deepEqual(mid, { accent: '#cd2bee', picker: '#cd2bee', hint: 'Custom accent: #cd2bee' });
    await hue.evaluate((el) => el.dispatchEvent(new Event('change', { bubbles: true })));
    assert.equal(await hue.evaluate((el) => el.isConnected), false, 'release rebuilds');
    assert.equal(await main.inputValue('.theme-hue'), '290');

    const scale = await main.$('.theme-scale .scale-range');
    await scale.evaluate((el) => { el.value = '150'; el.dispatchEvent(new Event('input', { bubbles: true })); });
    assert.equal(await scale.evaluate((el) => el.isConnected), true);
    assert.equal(await main.evaluate(() => document.documentElement.style.getPropertyValue('--ui-scale')), '1.5');
  } finally {
    await app.stop();
  }
});

test('interface scale and font size apply to the main window only', { skip }, async () => {
  const app = await start();
  try {
    const main = await open_editor(app);
    const quick = await open_quick(app);
    const measure = (frame) => frame.evaluate(() => {
      const probe = document.createElement('button');
      probe.className = 'btn-ghost';
      document.body.append(probe);
      const out = { control: getComputedStyle(probe).minHeight, font: getComputedStyle(document.body).fontSize };
      probe.remove();
      return out;
    });
    const before = await measure(main);
    await main.click('.theme-scale .scale-section:nth-child(1) [data-value="150"]');
    await main.click('.theme-scale .scale-section:nth-child(2) [data-value="120"]');
    const after = await measure(main);
    assert.equal(after.control, `${parseFloat(before.control) * 1.5}px`);
    assert.equal(Number(parseFloat(after.font).toFixed(2)), Number((parseFloat(before.font) * 1.2).toFixed(2)));
    assert.deepEqual(await storage(main, ['qh-zoom', 'qh-font-scale']), { 'qh-zoom': '150', 'qh-font-scale': '120' });
    assert.equal(await main.getAttribute('.theme-scale .scale-section:nth-child(1) .active', 'data-value'), '150');
    assert.deepEqual(await measure(quick), before, 'the quick panel keeps its size');
  } finally {
    await app.stop();
  }
});

test('dark while warm light is on follows Night Shift at focus', { skip }, async () => {
  const app = await start({ colorScheme: 'light' });
  try {
    const main = await open_editor(app);
    await main.click('.theme-modes [data-mode="light"]');
    await main.click('.theme-editor .setting:nth-of-type(2) .switch');
    assert.equal((await storage(main, ['qh-night-dark']))['qh-night-dark'], '1');
    assert.equal((await look(main)).theme, 'light-slate');

    const night = await app.command('night_status');
    assert.ok(night.ok, JSON.stringify(night));
    const on = await app.command('night_set', { state: { ...night.ok, on: true } });
    assert.ok(on.ok?.on, JSON.stringify(on));
    await main.evaluate(() => window.dispatchEvent(new Event('focus')));
    await wait_theme(main, 'dark-slate');

    await app.command('night_set', { state: { ...night.ok, on: false } });
    await main.evaluate(() => window.dispatchEvent(new Event('focus')));
    await wait_theme(main, 'light-slate');
  } finally {
    await app.stop();
  }
});

test('the warm-light refresh runs every 30 s only while the page is shown', { skip }, async () => {
  // Every window's night_status call, counted on its way to the program.
  let calls = 0;
  const app = await start({
    colorScheme: 'light',
    prepare: async (context) => {
      await context.clock.install();
      await context.route('**/ipc/night_status', (route) => {
        if (route.request().frame().name() === 'main') calls++;
        route.continue();
      });
    },
  });
  try {
    const main = await open_editor(app);
    await main.click('.theme-editor .setting:nth-of-type(2) .switch');
    await main.waitForFunction(() => localStorage.getItem('qh-night-dark') === '1');
    const settle = () => app.page.waitForTimeout(300);
    await settle();
    calls = 0;
    await app.context.clock.runFor(90000);
    await settle();
    assert.equal(calls, 3, 'three reads in 90 s while shown');

    const set_hidden = (hidden) => main.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    await set_hidden(true);
    calls = 0;
    await app.context.clock.runFor(120000);
    await settle();
    assert.equal(calls, 0, 'no reads while hidden');

    await set_hidden(false);
    await settle();
    assert.equal(calls, 1, 'shown again: one read at once');
    await app.context.clock.runFor(30000);
    await settle();
    assert.equal(calls, 2);

    // Switched off, the refresh stops.
    await main.click('.theme-editor .setting:nth-of-type(2) .switch');
    await settle();
    calls = 0;
    await app.context.clock.runFor(90000);
    await settle();
    assert.equal(calls, 0, 'no reads with the option off');
  } finally {
    await app.stop();
  }
});

test('reduced motion is honoured', { skip }, async () => {
  const app = await start();
  try {
    const main = await open_editor(app);
    const timing = () => main.evaluate(() => getComputedStyle(document.querySelector('.theme-swatch')).transitionDuration);
    assert.notEqual(await timing(), '0s');
    assert.doesNotMatch(await timing(), /^1e-05s/);
    await app.page.emulateMedia({ reducedMotion: 'reduce' });
    await main.waitForFunction(() => parseFloat(getComputedStyle(document.querySelector('.theme-swatch')).transitionDuration) < 0.001);
  } finally {
    await app.stop();
  }
});

test('the editor speaks every language', { skip }, async () => {
  for (const locale of ['ru-RU', 'en-US', 'es-ES', 'de-DE', 'fr-FR', 'pt-BR', 'zh-CN', 'ja-JP', 'ko-KR']) {
    const app = await start({ locale });
    try {
      const main = await open_editor(app);
      const errors = [];
      for (const tab of ['standard', 'custom']) {
        await main.click(`.theme-tabs [data-tab="${tab}"]`);
        const texts = await visible_texts(main, '.sidebar');
        // Cyrillic outside Russian means an untranslated text.
        if (!locale.startsWith('ru')) errors.push(...texts.filter((s) => /[А-Яа-яЁё]/.test(s)));
        // Nothing of the editor sticks out of the window.
        const wide = await main.evaluate(() => [...document.querySelectorAll('.theme-editor *')]
          .filter((el) => el.getBoundingClientRect().right > document.documentElement.clientWidth + 1).map((el) => el.className));
        errors.push(...wide.map((c) => `overflows: ${c}`));
      }
      assert.deepEqual(errors, [], locale);
    } finally {
      await app.stop();
    }
  }
});
