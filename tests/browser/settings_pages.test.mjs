// The settings pages against the running program: what each control leaves
// in the back end and on the simulated Mac, not only on the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { have_exe, set_access } from './harness.mjs';
import { with_app, refuse, until, ok, open_settings, toast_texts } from './settings_support.mjs';
import { reply_in_turn, hold } from './in_turn.mjs';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';
const row = (main, title) => main.locator('.setting', { has: main.locator(`strong:text-is("${title}")`) });

test('General: launch at login writes and removes the login agent; the language applies at once', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    let main = await open_settings(app, 0);
    const agent = join(app.root, 'Library/LaunchAgents/app.quillhaven.login.plist');
    assert.equal(existsSync(agent), false);

    await row(main, 'Launch at login').locator('.switch').click();
    await until('the login agent', () => existsSync(agent));
    assert.match(readFileSync(agent, 'utf8'), /<string>--background<\/string>/);
    assert.deepEqual(app.args_of('prefs_set').map((a) => [a.prefs.autostart, a.prefs.autostart_asked]), [[true, true]], 'both flags in one save');
    const prefs = await ok(app, 'prefs_get');
    assert.deepEqual([prefs.autostart, prefs.autostart_asked], [true, true]);

    await row(main, 'Launch at login').locator('.switch').click();
    await until('the login agent to go', () => !existsSync(agent));
    assert.equal((await ok(app, 'prefs_get')).autostart, false);

    // The page reloads in the new language.
    await row(main, 'Interface language').locator('select').selectOption('de');
    await until('the German page', async () => {
      const frame = app.page.frame({ name: 'main' });
      return frame && (await frame.evaluate(() => document.documentElement.lang === 'de' && !!document.querySelector('.sidebar .nav-item')).catch(() => false));
    });
    main = await open_settings(app, 0);
    assert.equal(await main.textContent('.settings-page .page-title'), 'Einstellungen');
    assert.equal(await main.evaluate(() => localStorage.getItem('qh-lang')), 'de');
    assert.equal(await row(main, 'Sprache der Oberfläche').locator('select').inputValue(), 'de');
  });
});

// The cooling card changed the fan mode after the General page was built
// (here by a direct save; the card needs a helper): a save on the page
// must not send the fan fields it was built with.
test('General: a save keeps the fan mode chosen since the page was built', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    const main = await open_settings(app, 0);
    await ok(app, 'prefs_set', { prefs: { ...(await ok(app, 'prefs_get')), fan_mode: 'manual', fan_manual: 70 } });
    await row(main, 'Launch at login').locator('.switch').click();
    await until('launch at login on', async () => (await ok(app, 'prefs_get')).autostart);
    const prefs = await ok(app, 'prefs_get');
    assert.deepEqual([prefs.fan_mode, prefs.fan_manual], ['manual', 70]);
  });
});

// The race itself: the General tab's save is on its way (held before it
// reaches the program) when the cooling card's "fan_apply" lands. The save
// carries no fan fields, so the fixed 70 % stays, in the preferences and
// in the fan helper.
test('General: a save on its way never puts older fan settings back', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    await ok(app, 'helper_install');
    const main = await open_settings(app, 0);
    let release;
    const held = new Promise((r) => { release = r; });
    let reached;
    const on_its_way = new Promise((r) => { reached = r; });
    // Only the page's own calls carry its numbering; the test's go through.
    await app.context.route('**/ipc/prefs_set', async (route) => {
      if (!route.request().headers()['x-tessaron-seq']) return route.fallback();
      reached();
      await held;
      return route.fallback();
    });
    await row(main, 'Launch at login').locator('.switch').click();
    await on_its_way;
    const fans = await ok(app, 'fan_apply', { mode: 'manual', profile: 'balanced', manual: 70, custom: '50:0,65:25,75:55,85:100' });
    assert.deepEqual([fans.fan_mode, fans.fan_manual], ['manual', 70]);
    release();
    await until('launch at login on', async () => (await ok(app, 'prefs_get')).autostart);
    const prefs = await ok(app, 'prefs_get');
    assert.deepEqual([prefs.fan_mode, prefs.fan_manual], ['manual', 70]);
    assert.deepEqual(app.args_of('prefs_set').map((a) => Object.keys(a.prefs).filter((k) => k.startsWith('fan_'))), [[]]);
    assert.equal((await ok(app, 'helper_status')).state.mode, 'manual 70');
  });
});

test('General: launch at login turned off stays off when the key tap first starts', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    await ok(app, 'prefs_set', { prefs: { ...(await ok(app, 'prefs_get')), autostart: true, autostart_asked: false } });
    const main = await open_settings(app, 0);
    await row(main, 'Launch at login').locator('.switch').click();
    await until('launch at login off', async () => !(await ok(app, 'prefs_get')).autostart);
    assert.deepEqual(app.args_of('prefs_set').slice(1).map((a) => [a.prefs.autostart, a.prefs.autostart_asked]), [[false, true]]);

    // A key handled proves the tap is past its first start.
    await set_access(app, true);
    await until('the tap runs', async () => (await ok(app, 'keys_status')).running);
    const volume = (await ok(app, 'volume_get')).pct;
    const key = app.page.locator('.media-key[data-key="volume_down"]');
    await key.dispatchEvent('pointerdown');
    await key.dispatchEvent('pointerup');
    await until('the volume key handled', async () => (await ok(app, 'volume_get')).pct < volume);
    const prefs = await ok(app, 'prefs_get');
    assert.deepEqual([prefs.autostart, prefs.autostart_asked], [false, true]);
  });
});

test('General: presence hides the Dock icon and the menu-bar item; a refused change is undone', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    const main = await open_settings(app, 0);
    const presence = row(main, 'Where to show the app');
    await presence.locator('button', { hasText: 'Hidden' }).click();
    await until('presence hidden', async () => (await ok(app, 'prefs_get')).presence === 'hidden');
    await app.page.waitForSelector('#dock.hidden', { state: 'attached' });
    await app.page.waitForSelector('.tray-item.hidden', { state: 'attached' });

    await presence.locator('button', { hasText: 'Both' }).click();
    await until('presence both', async () => (await ok(app, 'prefs_get')).presence === 'both');
    await app.page.waitForSelector('#dock:not(.hidden)');

    // The back end refuses: the page shows the stored choice again and says why.
    await refuse(app, 'prefs_set', 'запись режима: 0x1f');
    await presence.locator('button', { hasText: 'Menu bar' }).click();
    await main.waitForFunction(() => Array.from(document.querySelectorAll('#toasts .toast')).some((t) => t.textContent === 'writing mode: 0x1f'));
    assert.equal(await presence.locator('button.active').textContent(), 'Both');
    const combined = row(main, 'Brightness below the monitor’s minimum').locator('input');
    await row(main, 'Brightness below the monitor’s minimum').locator('.switch').click();
    await main.waitForFunction(() => document.querySelectorAll('#toasts .toast').length >= 2);
    assert.equal(await combined.isChecked(), true, 'the refused switch is back on');
    assert.equal((await ok(app, 'prefs_get')).presence, 'both');
  });
});

test('General: keep-awake choices wait while off and go out with the switch; quick sections are stored', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    const main = await open_settings(app, 0);
    await row(main, 'For how long').locator('select').selectOption('120');
    await row(main, 'Keep on').locator('button', { hasText: 'Mac only' }).click();
    await app.page.waitForTimeout(300);
    assert.deepEqual(app.args_of('awake_set'), [], 'nothing sent while off');

    await main.locator('.settings-card', { hasText: 'For how long' }).locator('.setting').first().locator('.switch').click();
    await until('keep-awake on', async () => (await ok(app, 'awake_get')).on);
    const state = await ok(app, 'awake_get');
    assert.deepEqual([state.display, state.minutes], [false, 120]);
    assert.ok(state.until > Date.now() / 1000 + 110 * 60, 'ends in about two hours');
    await main.waitForFunction(() => /^Turns off at \d\d:\d\d$/.test(document.querySelector('.awake-status')?.textContent || ''));
    await main.locator('.settings-card', { hasText: 'For how long' }).locator('.setting').first().locator('.switch').click();
    await until('keep-awake off', async () => !(await ok(app, 'awake_get')).on);

    await row(main, 'Volume').locator('.switch').click();
    assert.deepEqual(JSON.parse(await main.evaluate(() => localStorage.getItem('qh-quick'))), { volume: false });
  });
});

test('Keys: toggles and the indicator style reach keys.json; a look marks itself; move and access failures are toasts', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    const main = await open_settings(app, 1);
    assert.equal(await main.textContent('.keys-state'), '“Accessibility” permission required');

    await row(main, 'All external monitors at once').locator('.switch').click();
    await until('all_displays', async () => (await ok(app, 'keys_status')).settings.all_displays === true);

    await row(main, 'Level indicator').locator('select').selectOption('system');
    await until('osd system', async () => (await ok(app, 'keys_status')).settings.osd === 'system');
    assert.equal(await main.isVisible('.indicator-groups'), false);
    assert.match(await main.textContent('.settings-card .hint:not(.keys-hint)'), /^macOS draws this square itself/);
    await row(main, 'Level indicator').locator('select').selectOption('classic');
    await main.waitForSelector('.indicator-groups', { state: 'visible' });

    await main.click('.look-chip[data-look="Океан"]');
    await until('the Ocean look', async () => {
      const s = (await ok(app, 'keys_status')).settings;
      return s.tint === 'custom' && s.colors[0] === 0x0a84ff && s.colors[1] === 0x64d2ff && s.bg === 'custom' && s.bg_colors[0] === 0xdcebff && s.bg_colors[1] === 0x0b2545;
    });
    await main.waitForSelector('.look-chip.active[data-look="Океан"]');
    assert.equal(await main.getAttribute('[aria-label="Notch colour"] .swatch.active', 'data-choice'), 'custom', 'no tint preset has that pair');
    const file = JSON.parse(readFileSync(join(app.root, 'Library/Application Support/Quillhaven/keys.json'), 'utf8'));
    assert.deepEqual([file.osd, file.all_displays, file.colors], ['classic', true, [0x0a84ff, 0x64d2ff]]);

    // The banner commands answer with a failure in this build or on refusal:
    // the button ends up as it started.
    await refuse(app, 'banner_move', 'нет ответа');
    await main.click('.move-button');
    await main.waitForFunction(() => Array.from(document.querySelectorAll('#toasts .toast.error')).some((t) => t.textContent === 'no response'));
    assert.equal(await main.textContent('.move-button'), 'Move');
    await refuse(app, 'keys_request_access', 'нет ответа');
    await main.click('.keys-status .btn-primary');
    await main.waitForFunction(() => document.querySelectorAll('#toasts .toast.error').length >= 2);
    assert.ok(app.args_of('keys_request_access').length === 1);

    // A refused save puts the switch back.
    await refuse(app, 'keys_set', 'нет ответа');
    await row(main, 'Brightness keys').locator('.switch').click();
    await main.waitForFunction(() => document.querySelectorAll('#toasts .toast.error').length >= 3);
    assert.equal(await row(main, 'Brightness keys').locator('input').isChecked(), true);
    assert.equal((await ok(app, 'keys_status')).settings.brightness, true);
  });
});

test('Keys: a look chip resets both colour pickers after «Custom», on the page as it stands', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    const main = await open_settings(app, 1);
    const picker = (label) => main.locator(`.colour-picker[aria-label="${label}"]`);
    const marked = (label) => picker(label).locator('.swatch.active').getAttribute('data-choice');
    await main.evaluate(() => { document.querySelector('.settings-card').dataset.kept = '1'; });

    for (const label of ['Notch colour', 'Background']) {
      await picker(label).locator('.swatch[data-choice="custom"]').click();
      await picker(label).locator('.colour-inputs').waitFor({ state: 'visible' });
    }
    await until('both pairs custom', async () => {
      const s = (await ok(app, 'keys_status')).settings;
      return s.tint === 'custom' && s.bg === 'custom';
    });

    await main.click('.look-chip[data-look="Океан"]');
    await main.waitForSelector('.look-chip.active[data-look="Океан"]');
    // The background pair is the Ocean preset's; no tint preset has the look's tint pair.
    assert.equal(await marked('Background'), 'Океан');
    assert.equal(await picker('Background').locator('.colour-inputs').isVisible(), false);
    assert.equal(await marked('Notch colour'), 'custom');
    assert.deepEqual(await picker('Notch colour').locator('input[type=color]').evaluateAll((els) => els.map((e) => e.value)), ['#0a84ff', '#64d2ff']);
    assert.equal(await main.evaluate(() => document.querySelector('.settings-card').dataset.kept), '1', 'the page was not rebuilt');
  });
});

test('Keys: leaving the tab while moving the banner ends the move within a second', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    await app.context.route('**/ipc/banner_move', async (route) => {
      const on = JSON.parse(route.request().postData()).on;
      const status = await ok(app, 'keys_status');
      if (!on) status.settings.place = 'custom';
      await reply_in_turn(route, { ok: status });
    });
    const main = await open_settings(app, 1);
    await main.click('.move-button');
    // The button says "Done" at once; its command follows through the bridge.
    await main.waitForFunction(() => document.querySelector('.move-button')?.textContent === 'Done');
    await until('the move to start', () => app.args_of('banner_move').length === 1, 3000);
    assert.deepEqual(app.args_of('banner_move'), [{ on: true }]);
    await main.click('.tabs button >> nth=0');
    await until('the move to end', () => app.args_of('banner_move').length === 2, 3000);
    assert.deepEqual(app.args_of('banner_move')[1], { on: false });
  });
});

const pick_monitor = (main, id) => main.locator('.row', { has: main.locator('strong:text-is("Monitor")') }).locator('select').selectOption(id);

// Each card of a monitor on the HiDPI page: whether it is busy and how many
// of its controls can still be used.
const cards_of = (main, id) => main.$$eval(`.settings-card[data-display="${id}"]`, (cards) => cards.map((c) => ({
  busy: c.getAttribute('aria-busy'),
  usable: Array.from(c.querySelectorAll('button, input, select, textarea')).filter((x) => !x.disabled).length,
})));

test('HiDPI tools: the cards of the monitor left behind stay busy and out of reach until the next one\'s come', { skip, timeout: 60000 }, async () => {
  // The other monitor is picked once display 1's cards are all there, or
  // while its override card is still being made.
  for (const loading of [false, true]) {
    await with_app({}, async (app) => {
      const suggested = loading ? await hold(app, 'override_suggest', (a) => a.display === 1) : null;
      const main = await open_settings(app, 3);
      if (!loading) await main.waitForSelector('.settings-card[data-display="1"] .override-xml:not(:empty)');
      const next_page = await hold(app, 'prefs_get');
      await pick_monitor(main, '2');
      if (loading) {
        suggested();
        await main.waitForSelector('.settings-card[data-display="1"] .override-sizes');
      }
      assert.deepEqual(await cards_of(main, 1), [{ busy: 'true', usable: 0 }, { busy: 'true', usable: 0 }], `loading: ${loading}`);

      next_page();
      await main.waitForSelector('.settings-card[data-display="2"] .override-xml:not(:empty)');
      assert.deepEqual(await cards_of(main, 1), []);
      const cards = await cards_of(main, 2);
      assert.deepEqual(cards.map((c) => c.busy), [null, null]);
      assert.ok(cards.every((c) => c.usable > 0), JSON.stringify(cards));
      assert.deepEqual(app.args_of('override_install'), []);
    });
  }
});

test('HiDPI tools: flexible HiDPI on and off, named in the sidebar and on the desk, its button kept across a reload', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    let main = await open_settings(app, 3);
    await pick_monitor(main, '2');
    await main.click('.settings-card[data-display="2"] .flex-presets button:text-is("1920×1080")');
    const virtual = await until('a virtual display', async () => (await ok(app, 'list_displays')).find((d) => d.virtual_display));
    assert.equal((await ok(app, 'list_displays')).find((d) => d.id === 2).mirror_of, virtual.id);
    assert.ok((await toast_texts(main)).includes('HiDPI 1920×1080 enabled'));
    // The display's name as the system gives it, in the sidebar and on the
    // screen's desk, where it tells the displays apart.
    assert.equal(virtual.name, 'Tessaron 1920x1080');
    const name = await main.waitForSelector(`.sidebar .disp[data-display="${virtual.id}"] .disp-name`);
    assert.equal(await name.textContent(), 'Tessaron 1920x1080');
    const label = await app.page.waitForSelector(`.desk-display[data-display="${virtual.id}"]`);
    assert.equal(await label.textContent(), `${virtual.id} · Tessaron 1920x1080 · 1920×1080`);

    await app.page.reload();
    main = await open_settings(app, 3);
    await main.click(`button[data-virtual="${virtual.id}"]`);
    await until('the virtual display to go', async () => !(await ok(app, 'list_displays')).some((d) => d.virtual_display));
    await main.waitForSelector('button[data-virtual]', { state: 'detached' });
  });
});

test('HiDPI tools: an override suggested, previewed, installed with one backup, and removed', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    const main = await open_settings(app, 3);
    await pick_monitor(main, '2');
    await main.waitForSelector('.settings-card[data-display="2"] .override-xml:not(:empty)');
    const suggested = (await ok(app, 'override_suggest', { display: 2 })).map(([w, h]) => `${w}x${h}`).join(', ');
    assert.equal(await main.inputValue('.override-sizes'), suggested);
    const file = join(app.root, 'tessaron-sim/Library/Displays/Contents/Resources/Overrides/DisplayVendorID-4f52/DisplayProductID-2437');
    assert.ok((await main.textContent('.override-path')).endsWith('/DisplayVendorID-4f52/DisplayProductID-2437'));

    await main.fill('.override-sizes', '2560x1440, 1920X1080 3840x2160px 12x34');
    await main.waitForFunction(() => (document.querySelector('.override-xml').textContent.match(/<data>/g) || []).length === 4);
    assert.deepEqual(app.args_of('override_preview').at(-1).sizes, [[2560, 1440], [1920, 1080]]);

    await main.click('.settings-card button.btn-primary:text-is("Install")');
    await until('the override file', () => existsSync(file));
    assert.equal(existsSync(`${file}.bak`), false, 'nothing to back up the first time');
    const first = readFileSync(file, 'utf8');
    await main.waitForFunction(() => / — installed$/.test(document.querySelector('.override-path').textContent));

    await main.fill('.override-sizes', '1280x720');
    await main.click('.settings-card button.btn-primary:text-is("Install")');
    await until('the backup', () => existsSync(`${file}.bak`));
    await main.waitForFunction(() => / — installed \(backup exists\)$/.test(document.querySelector('.override-path').textContent));
    assert.equal(readFileSync(`${file}.bak`, 'utf8'), first);

    await main.click('.settings-card button:text-is("Delete / restore .bak")');
    await until('the backup back in place', () => !existsSync(`${file}.bak`));
    assert.equal(readFileSync(file, 'utf8'), first);
    await main.click('.settings-card button:text-is("Delete / restore .bak")');
    await until('the override to go', () => !existsSync(file));
    await main.waitForFunction(() => !/installed/.test(document.querySelector('.override-path').textContent));

    // A preview the back end refuses shows its text, translated, in place.
    await main.fill('.override-sizes', 'nothing');
    await main.waitForFunction(() => document.querySelector('.override-path').textContent === 'no valid resolutions' && document.querySelector('.override-xml').textContent === '');
  });
});

test('About: the version from the shell and the facilities found', { skip }, async () => {
  await with_app({}, async (app) => {
    const main = await open_settings(app, 4);
    assert.equal(await main.textContent('.settings-card h3'), 'Tessaron 0.9.35');
    await main.waitForFunction(() => document.querySelector('.about-macos')?.textContent === 'macOS 15.5');
    assert.deepEqual(await main.$$eval('.facility .badge', (els) => els.map((e) => `${e.className}:${e.textContent}`)), Array(4).fill('badge keep:available'));
  });
});
