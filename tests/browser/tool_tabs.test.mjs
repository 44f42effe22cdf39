// The monitor page's tool tabs against the running program: profiles,
// colour, automatic brightness and warm light change the simulated Mac
// (modes, the DDC bus, Night Shift, settings files), not only the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { have_exe } from './harness.mjs';
import { with_app, refuse, until, ok, open_tool, toast_texts } from './settings_support.mjs';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';
const row = (main, title) => main.locator('.setting', { has: main.locator(`strong:text-is("${title}")`) });
const U27 = 2;
const F24 = 3;

// A VCP value, or null while the monitor is busy (it is, for a moment
// after a preset change).
const vcp_of = async (app, display, code) => (await app.command('ddc_read', { display, code })).ok?.value ?? null;

const has_toast = (main, text) =>
  main.waitForFunction((want) => Array.from(document.querySelectorAll('#toasts .toast')).some((t) => t.textContent === want), text);

// The default machine with both external monitors answering DDC.
const vcp = (luminance) => ({
  '0x10': { value: luminance, max: 100 }, '0x12': { value: 75, max: 100 }, '0x14': { value: 6, max: 11 }, '0x16': { value: 50, max: 100 },
  '0x18': { value: 50, max: 100 }, '0x1A': { value: 50, max: 100 }, '0x60': { value: 15, max: 18 }, '0xD6': { value: 1, max: 5 },
});
const monitor = (luminance) => ({ behaviour: 'answers', reply_delay_ms: 40, busy_ms: 600, io_error: 0, vcp: vcp(luminance) });
const TWO_DDC_MONITORS = {
  ddc: {
    ports: [
      { location: 'IOService:/sim/dcp@0/disp0/display0', proxy: 'Embedded', service: true, monitor: null },
      { location: 'IOService:/sim/dcpext@1/dp0/display0', proxy: 'External', service: true, monitor: monitor(50) },
      { location: 'IOService:/sim/dcpext@2/hdmi0/display0', proxy: 'External', service: true, monitor: monitor(40) },
    ],
  },
};

test('Profiles: saved with a trimmed name, listed, applied on the 4K monitor (mode and DDC), deleted', { skip, timeout: 90000 }, async () => {
  await with_app({}, async (app) => {
    const main = await open_tool(app, U27, 'layers');
    await main.waitForSelector('.profiles-tab .empty-state');
    const saved_mode = (await ok(app, 'list_displays')).find((d) => d.id === U27).current;

    await main.fill('.profile-name', '  Work  ');
    await row(main, 'Input source').locator('select').selectOption('17');
    await main.click('.profile-form .btn-primary');
    await main.waitForSelector('.setting[data-profile="Work"]');
    assert.equal(await main.inputValue('.profile-name'), '');
    const [sent] = app.args_of('profile_save');
    assert.deepEqual(sent, { display: U27, name: 'Work', brightness: 60, input: 17, colour: true, auto: false, scene: null });
    assert.equal(await row(main, 'Work').locator('small').textContent(), '1920×1080 HiDPI · 60 Hz · brightness 60% · HDMI 1 · 7500 K');

    // Move away from what the profile holds.
    const other = (await ok(app, 'list_modes', { display: U27 })).find((m) => !m.current && m.hz > 0 && m.width !== saved_mode.width);
    await ok(app, 'set_mode', { display: U27, mode: other.id, revertSecs: 0 });
    await ok(app, 'ddc_write', { display: U27, code: 16, value: 20 });
    assert.notEqual((await ok(app, 'list_displays')).find((d) => d.id === U27).current.width, saved_mode.width);

    // It switches the input, so it asks first.
    const apply = row(main, 'Work').locator('button', { hasText: 'Apply' });
    await apply.click();
    assert.equal(await row(main, 'Work').locator('.btn-danger-outline').textContent(), 'Sure? Click again');
    assert.deepEqual(app.args_of('profile_apply'), []);
    await row(main, 'Work').locator('.btn-danger-outline').click();
    await has_toast(main, 'Profile “Work” applied');
    const now = (await ok(app, 'list_displays')).find((d) => d.id === U27).current;
    assert.deepEqual([now.width, now.height, now.hidpi, now.hz], [saved_mode.width, saved_mode.height, saved_mode.hidpi, saved_mode.hz]);
    assert.equal((await ok(app, 'ddc_read', { display: U27, code: 96 })).value & 0xff, 17);
    await until('the brightness back at 60', async () => (await ok(app, 'bright_get', { display: U27 })).percent === 60);

    const main2 = await open_tool(app, U27, 'layers');
    await row(main2, 'Work').locator('button[aria-label="Delete profile"]').click();
    await main2.waitForSelector('.profiles-tab .empty-state');
    assert.deepEqual(await ok(app, 'profiles_list', { display: U27 }), []);
  });
});

test('Profiles: saved with warm light off on a Mac without Night Shift, and with the brightness shown when it cannot be read again', { skip, timeout: 60000 }, async () => {
  await with_app({ machine: { night_shift: { available: false } } }, async (app) => {
    assert.ok((await app.command('night_status')).err, 'no Night Shift on this Mac');
    const main = await open_tool(app, U27, 'layers');
    await main.waitForSelector('.profiles-tab .empty-state');
    await row(main, 'Warm light and theme').locator('.switch').click();
    await refuse(app, 'bright_get', 'нет ответа');
    await main.fill('.profile-name', 'Evening');
    await main.click('.profile-form .btn-primary');
    await main.waitForSelector('.setting[data-profile="Evening"]');
    assert.deepEqual(app.args_of('profile_save'), [
      { display: U27, name: 'Evening', brightness: 60, input: null, colour: true, auto: false, scene: { night: false, strength: 0, theme: 'system' } },
    ]);
    assert.match(await row(main, 'Evening').locator('small').textContent(), / · brightness 60% · .* · no warm light · system theme$/);
    assert.deepEqual(await toast_texts(main), ['Profile saved']);
    assert.deepEqual((await ok(app, 'profiles_list', { display: U27 })).map((p) => [p.name, p.scene]), [['Evening', { night: false, strength: 0, theme: 'system' }]]);
  });
});

test('Profiles: saved on every monitor with warm light and theme, applied on all, the theme following', { skip, timeout: 90000 }, async () => {
  await with_app({}, async (app) => {
    const main = await open_tool(app, U27, 'layers');
    await main.evaluate(() => localStorage.setItem('qh-mode', 'dark'));
    await ok(app, 'night_set', { state: { ...(await ok(app, 'night_status')), on: true, strength: 0.25 } });
    await row(main, 'For all monitors').locator('.switch').click();
    await row(main, 'Warm light and theme').locator('.switch').click();
    await main.fill('.profile-name', 'Desk');
    await main.click('.profile-form .btn-primary');
    await has_toast(main, 'Profile saved on monitors: 3');
    await main.waitForSelector('.setting[data-profile="Desk"]');
    assert.deepEqual(app.args_of('profile_save_all'), [{ name: 'Desk', auto: false, scene: { night: true, strength: 0.25, theme: 'dark' } }]);
    for (const display of [1, U27, F24]) assert.deepEqual((await ok(app, 'profiles_list', { display })).map((p) => p.name), ['Desk'], `display ${display}`);
    assert.match(await row(main, 'Desk').locator('small').textContent(), / · warm light 25% · dark theme$/);

    await main.evaluate(() => localStorage.setItem('qh-mode', 'light'));
    await ok(app, 'night_set', { state: { ...(await ok(app, 'night_status')), on: false } });
    await row(main, 'Desk').locator('button', { hasText: 'On all' }).click();
    await has_toast(main, 'Profile “Desk” applied on monitors: 3');
    assert.equal(await main.evaluate(() => localStorage.getItem('qh-mode')), 'dark', 'the theme came with the profile');
    assert.equal((await ok(app, 'night_status')).on, true, 'and so did warm light');
  });
});

test('Colour: a preset written to the monitor, copied to the other external one; a refused preset shows the one in force', { skip, timeout: 60000 }, async () => {
  await with_app({ machine: TWO_DDC_MONITORS }, async (app) => {
    const main = await open_tool(app, U27, 'palette');
    const preset = row(main, 'Colour mode').locator('select');
    assert.equal(await preset.inputValue(), '6');
    await preset.selectOption('5');
    await until('6500 K on the bus', async () => (await vcp_of(app, U27, 20)) === 5);

    await main.click('button:has-text("To all external")');
    await has_toast(main, 'Colour mode and channels sent to monitors: 1');
    await until('6500 K on the other monitor', async () => (await vcp_of(app, F24, 20)) === 5);
    assert.deepEqual(app.args_of('colour_copy'), [{ display: U27 }]);

    await refuse(app, 'ddc_write', 'monitor did not answer DDC (unsupported or busy)');
    await preset.selectOption('1');
    await has_toast(main, 'monitor did not answer DDC (unsupported or busy)');
    assert.equal(await preset.inputValue(), '5');
  });
});

test('Colour: a monitor that does not answer has no preset selector and no copy button', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    const main = await open_tool(app, F24, 'palette');
    await main.waitForSelector('.colour-tab');
    assert.equal(await main.locator('.colour-tab select').count(), 0);
    assert.equal(await main.locator('.colour-tab button').count(), 0);
    assert.equal(app.args_of('ddc_read').filter((a) => a.display === F24 && a.code === 20).length, 2, 'read once more after a failure');
  });
});

// The setup hints stand above the monitor page: drawn only once the
// statuses answered, they pushed the whole page down after it was shown,
// and a click on a tool tab meanwhile was lost.
test('A monitor page built again is placed with its setup hints, not pushed down when the statuses answer', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    const main = await app.main();
    await main.waitForSelector('.monitor-view .hints .hint');  // the default machine wants some
    const first = await main.locator('.monitor-view .hints .hint').count();
    // What the next page holds at the moment it is placed.
    await main.evaluate((id) => {
      new MutationObserver((records, observer) => {
        const view = document.querySelector(`.monitor-view[data-display="${id}"]`);
        if (!view) return;
        const hints = view.querySelector('.hints');
        window.placed_hints = hints && !hints.hidden ? hints.querySelectorAll('.hint').length : 0;
        observer.disconnect();
      }).observe(document.body, { childList: true, subtree: true });
    }, F24);
    await main.click(`.sidebar .disp[data-display="${F24}"]`);
    await main.waitForSelector(`.monitor-view[data-display="${F24}"] .monitor-page .tool-tabs`);
    assert.equal(await main.evaluate(() => window.placed_hints), first);
  });
});

test('Automatic brightness: a schedule saved and shown again after a reload', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    let main = await open_tool(app, U27, 'clock');
    await main.locator('.auto-status', { hasText: 'Off' }).waitFor();
    await row(main, 'Adjust brightness automatically').locator('.switch').click();
    await main.click('.add-point');
    // 23:30 was the last point: the new one is at midnight, drawn first.
    assert.equal(await main.inputValue('.point-row >> nth=0 >> .time-field'), '00:00');
    const first = main.locator('.point-row').first().locator('.time-field');
    await first.fill('06:1');
    await app.page.waitForTimeout(500);
    assert.ok(!app.args_of('auto_set').some((a) => a.config.points.some((p) => p.minute === 361)), 'nothing taken while typing');
    await first.fill('06:15');
    await first.press('Tab');
    await until('the schedule saved', async () => {
      const { config } = await ok(app, 'auto_status');
      return config.enabled && config.points.length === 6 && config.points.some((p) => p.minute === 375 && p.percent === 70);
    });
    await main.locator('.auto-status', { hasText: /^(Now: \d+%|Will apply within a couple of seconds)$/ }).waitFor();

    await app.page.reload();
    main = await open_tool(app, U27, 'clock');
    const times = await main.$$eval('.point-row .time-field', (els) => els.map((e) => e.value));
    assert.deepEqual(times, ['06:15', '07:00', '10:00', '18:00', '21:00', '23:30']);
    assert.equal(await row(main, 'Adjust brightness automatically').locator('input').isChecked(), true);
  });
});

test('Warm light: Night Shift switched, timed and warmed; the display’s own warmth set', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    const main = await open_tool(app, U27, 'moon');
    await row(main, 'Turn on now').locator('.switch').click();
    await until('Night Shift on', async () => (await ok(app, 'night_status')).on);

    await main.click('.night-tab button:has-text("Custom hours")');
    await main.waitForSelector('.night-times', { state: 'visible' });
    await main.fill('.night-times .time-field >> nth=0', '20:30');
    await main.press('.night-times .time-field >> nth=0', 'Tab');
    await until('custom hours from 20:30', async () => {
      const s = await ok(app, 'night_status');
      return s.mode === 2 && s.from === 1230 && s.on;
    });
    assert.match(await main.textContent('.night-hint'), /^Custom hours: .* Warmth applies while warm light is on\.$/);

    await row(main, 'Warmth').locator('input[type=range]').fill('80');
    await until('strength 0.8', async () => Math.abs((await ok(app, 'night_status')).strength - 0.8) < 0.001);

    await row(main, 'This screen’s own warmth').locator('input[type=range]').fill('40');
    await until('the display warmth', async () => Math.abs((await ok(app, 'warm_get', { display: U27 })) - 0.4) < 0.001);
    assert.equal(app.args_of('warm_set').length, 1, 'one write after the movement');
    assert.ok((await toast_texts(main)).every((t) => !/error/i.test(t)));
  });
});

test('First reads that fail: the profiles and automatic-brightness cards say why in the page language; warm light leaves no tab content', { skip, timeout: 60000 }, async () => {
  await with_app({ locale: 'de-DE' }, async (app) => {
    for (const name of ['profiles_list', 'auto_status', 'night_status']) await refuse(app, name, 'нет ответа');
    for (const icon of ['layers', 'clock']) {
      const main = await open_tool(app, U27, icon);
      assert.equal(await main.textContent('.tool-panel .lazy-failed'), 'keine Antwort', icon);
    }
    const main = await open_tool(app, U27, 'moon');
    assert.equal(await main.$eval('.tool-panel .tool-content', (el) => el.childElementCount), 0);
  });
});
