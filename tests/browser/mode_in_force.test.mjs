// After a mode change is kept, reverted or runs out, after a display is
// switched off, and after a mode change made elsewhere, the monitor page
// shows the mode in force; and the keep-or-revert banner fits and answers
// the keyboard.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { with_app, have_exe, displays_or_skip } from './harness.mjs';
import { stub_machine, install_stub, redrawn, switch_size } from './stub_displays.mjs';
import { until } from './settings_support.mjs';
import { hold } from './in_turn.mjs';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';

// What the page shows of the selected display's mode.
function shown(main) {
  return main.evaluate(() => ({
    hidpi: document.querySelector('.size-card .switch input').checked,
    rate: Number(document.querySelector('.side-card select').value),
    tag: document.querySelector('.scr-tags .badge').textContent,
    pending: document.querySelector('.scr-tags .badge').classList.contains('pending'),
    sidebar: document.querySelector('.sidebar .disp.active .disp-mode').textContent,
    banner: !!document.querySelector('.confirm'),
  }));
}

// Polls until `read()` gives what `wanted()` gives (both may change
// meanwhile), for at most `ms`; returns the last of both for the assertion.
async function until_same(main, read, wanted, ms = 5000) {
  let want;
  let now;
  for (let waited = 0; waited < ms; waited += 100) {
    want = await wanted();
    now = await read();
    if (JSON.stringify(now) === JSON.stringify(want)) break;
    await main.waitForTimeout(100);
  }
  return { now, want };
}

// Waits until the page shows what "list_modes" says is in force.
function settle_on_mode_in_force(main, app, id) {
  return until_same(main, () => shown(main), async () => {
    const cur = (await app.command('list_modes', { display: id })).ok.find((m) => m.current);
    return {
      hidpi: !!cur.hidpi,
      rate: cur.hz,
      tag: `${cur.hz} Hz`,
      pending: false,
      sidebar: `${cur.width}×${cur.height}${cur.hidpi ? ' HiDPI' : ''} · ${cur.hz} Hz`,
      banner: false,
    };
  });
}

// The monitor page of the default machine's display named `name`; null
// when the build has no display commands yet (the test is then skipped).
async function open_monitor(t, app, name) {
  const main = await app.main();
  const list = await displays_or_skip(t, app);
  if (!list) return null;
  const id = list.find((d) => d.name === name).id;
  await main.click(`.sidebar .disp[data-display="${id}"]`);
  await main.waitForSelector(`.monitor-view[data-display="${id}"] .monitor-page`);
  return { main, id };
}

// The mode the back end has in force for display `id`.
async function in_force(app, id) {
  return (await app.command('list_modes', { display: id })).ok.find((m) => m.current);
}

// Waits until the back end has `wanted(mode in force)`: a revert has taken
// effect there before the page is compared with it.
function back_end_has(app, id, what, wanted) {
  return until(what, async () => wanted(await in_force(app, id)), 20000);
}

test('revert by the button and by the timer: switch, preview, rate and sidebar show the mode in force', { skip, timeout: 90000 }, async (t) => {
  await with_app({}, async (app) => {
    // The 4K monitor: HiDPI and plain modes at several rates.
    const opened = await open_monitor(t, app, 'Orrin U27');
    if (!opened) return;
    const { main, id } = opened;
    await main.waitForSelector('.monitor-page .size-card .switch input:checked');
    const before = await in_force(app, id);

    // The HiDPI switch applies the same size without HiDPI; Revert undoes it.
    await main.click('.size-card .switch');
    await main.waitForSelector('.confirm');
    const switched = (await app.command('list_modes', { display: id })).ok.find((m) => m.current);
    assert.equal(switched.hidpi, false, 'the plain mode is in force while the banner shows');
    await main.click('.confirm button:has-text("Revert")');
    await back_end_has(app, id, 'the HiDPI mode back', (m) => m.hidpi);
    let { now, want } = await settle_on_mode_in_force(main, app, id);
    assert.equal(want.hidpi, true, 'reverted to the HiDPI mode');
    assert.deepEqual(now, want, 'after Revert');

    // A lower rate, left to run out: the back end reverts, the page follows.
    const other = (await app.command('list_modes', { display: id })).ok.find((m) => m.hidpi && m.width === before.width && m.hz !== before.hz);
    await main.selectOption('.side-card select', String(other.hz));
    await main.waitForSelector('.confirm');
    assert.equal((await shown(main)).rate, other.hz);
    await main.waitForSelector('.confirm', { state: 'detached', timeout: 20000 });
    await back_end_has(app, id, 'the back end\'s own revert', (m) => m.hz === before.hz);
    ({ now, want } = await settle_on_mode_in_force(main, app, id));
    assert.equal(want.rate, before.hz, 'the timer put the first rate back');
    assert.deepEqual(now, want, 'after the timer');
  });
});

// The rename field and whether it has the focus, once the page has done
// what it started: it is busy from the moment a switch, its banner's end or
// a revert asks it to read the displays again until the page drawn from them
// would be in place.
async function rename_field(main) {
  await main.waitForSelector('.content:not([aria-busy])');
  return main.evaluate(() => {
    const field = document.querySelector('.name-field');
    return { text: field?.value ?? null, focused: !!field && document.activeElement === field };
  });
}

test('a name being typed keeps its field and text through a switch and its revert; the page shows the mode in force once the field is left', { skip, timeout: 90000 }, async (t) => {
  await with_app({}, async (app) => {
    const opened = await open_monitor(t, app, 'Orrin U27');
    if (!opened) return;
    const { main, id } = opened;
    const before = await in_force(app, id);
    const other = (await app.command('list_modes', { display: id })).ok.find((m) => m.hidpi && m.width === before.width && m.hz !== before.hz);

    // Another rate, whose answer reaches the page only once a name is being typed.
    const release = await hold(app, 'set_mode');
    await main.selectOption('.side-card select', String(other.hz));
    await back_end_has(app, id, 'the switch', (m) => m.hz === other.hz);
    await main.click('.monitor-page .name-row .btn-icon');
    await main.fill('.name-field', 'Desk left');
    release();
    await main.waitForSelector('.confirm');
    assert.deepEqual(await rename_field(main), { text: 'Desk left', focused: true }, 'after the switch');

    // The banner runs out and the back end reverts on its own timer.
    await main.waitForSelector('.confirm', { state: 'detached', timeout: 20000 });
    assert.deepEqual(await rename_field(main), { text: 'Desk left', focused: true }, 'after the banner ran out');
    await back_end_has(app, id, 'the back end\'s own revert', (m) => m.hz === before.hz);
    assert.deepEqual(await rename_field(main), { text: 'Desk left', focused: true }, 'after the revert');

    // Left without a name: the page shows the mode in force.
    await main.press('.name-field', 'Escape');
    const { now, want } = await settle_on_mode_in_force(main, app, id);
    assert.equal(want.rate, before.hz);
    assert.deepEqual(now, want, 'once the field is left');
    assert.equal(await main.textContent('.monitor-page .display-name'), 'Orrin U27');
  });
});

test('a page still being built when a name begins to be typed waits until the field is left', { skip, timeout: 60000 }, async (t) => {
  await with_app({}, async (app) => {
    const opened = await open_monitor(t, app, 'Orrin U27');
    if (!opened) return;
    const { main } = opened;
    // The list read again; the monitor page waits for its modes meanwhile.
    const release = await hold(app, 'list_modes');
    const asked = app.page.waitForRequest((r) => new URL(r.url()).pathname === '/ipc/list_modes');
    await main.click('.sidebar .refresh');
    await asked;
    await main.click('.monitor-page .name-row .btn-icon');
    await main.fill('.name-field', 'Desk left');
    await main.evaluate(() => { document.querySelector('.monitor-view').dataset.before = ''; });
    release();
    assert.deepEqual(await rename_field(main), { text: 'Desk left', focused: true });

    await main.press('.name-field', 'Escape');
    await main.waitForSelector('.monitor-view:not([data-before]) .monitor-page .display-name');
    assert.equal(await main.textContent('.monitor-page .display-name'), 'Orrin U27');
  });
});

// What the page shows against what "list_modes" says is in force for the
// display it shows: the HiDPI switch, the size tag, the slider's sizes and
// the size it stands on, and the rate.
async function page_and_modes(main, app) {
  const page = await main.evaluate(() => {
    const range = document.querySelector('.size-card input[type=range]');
    const tag = document.querySelector('.scr-tags .badge');
    return {
      display: Number(document.querySelector('.monitor-view').dataset.display),
      hidpi: document.querySelector('.size-card .switch input').checked,
      tag: tag.textContent,
      pending: tag.classList.contains('pending'),
      sizes: range ? Number(range.max) + 1 : 0,
      size: document.querySelector('.size-card .size-big')?.textContent ?? null,
      rate: Number(document.querySelector('.side-card select').value),
    };
  });
  const modes = (await app.command('list_modes', { display: page.display })).ok;
  const cur = modes.find((m) => m.current);
  const group = new Set(modes.filter((m) => m.hz > 0 && !!m.hidpi === !!cur.hidpi).map((m) => `${m.width}x${m.height}`));
  const want = {
    display: page.display,
    hidpi: !!cur.hidpi,
    tag: `${cur.hz} Hz`,
    pending: false,
    sizes: group.size,
    size: `${cur.width} × ${cur.height}`,
    rate: cur.hz,
  };
  return { page, want };
}

test('a display switched off: the page lands on another display showing that one\'s mode in force', { skip, timeout: 60000 }, async (t) => {
  await with_app({}, async (app) => {
    // The 1080p monitor has no HiDPI modes; the built-in panel is in a HiDPI one.
    const opened = await open_monitor(t, app, 'Orrin F24');
    if (!opened) return;
    const { main, id: plain } = opened;
    await main.waitForSelector(`.monitor-view[data-display="${plain}"] .size-card .switch input:not(:checked)`);
    await main.click('.side-card .display-off');
    await main.waitForSelector('.confirm');
    await main.waitForSelector(`.monitor-view:not([data-display="${plain}"]) .monitor-page`);
    const { page, want } = await page_and_modes(main, app);
    assert.equal(want.hidpi, true, 'the display shown is in a HiDPI mode');
    assert.deepEqual(page, want);
    assert.equal(await main.locator('.confirm').count(), 1, 'still within the keep-or-revert time');
  });
});

test('modes changed elsewhere reach the main window without a refresh: another caller, then the quick panel\'s Default resolution', { skip, timeout: 60000 }, async (t) => {
  await with_app({}, async (app) => {
    const opened = await open_monitor(t, app, 'Orrin U27');
    if (!opened) return;
    const { main, id } = opened;
    const modes = (await app.command('list_modes', { display: id })).ok;
    const start = modes.find((m) => m.current);
    const other = modes.find((m) => !m.hidpi && m.hz === start.hz && m.width !== start.width);

    // What the sidebar, the monitor page and the screen's display map say.
    const shown = async () => ({
      sidebar: await main.textContent(`.sidebar .disp[data-display="${id}"] .disp-mode`),
      line: await main.textContent('.monitor-page .hero-line'),
      map: await app.page.textContent(`.desk-display[data-display="${id}"]`),
    });
    const expect = (m) => ({
      sidebar: `${m.width}×${m.height}${m.hidpi ? ' HiDPI' : ''} · ${m.hz} Hz`,
      line: `${m.width}×${m.height}${m.hidpi ? ' HiDPI' : ''} · ${m.hz} Hz · external`,
      map: `${id} · Orrin U27 · ${m.width}×${m.height}`,
    });
    const settle = async (m) => (await until_same(main, shown, () => expect(m), 3000)).now;
    assert.deepEqual(await settle(start), expect(start));

    assert.deepEqual(await app.command('set_mode', { display: id, mode: other.id, revertSecs: 0 }), { ok: null });
    assert.deepEqual(await settle(other), expect(other), 'a switch the main window did not make');

    await app.page.click('.tray-item[data-tray="main"]');
    await app.page.waitForSelector('.frame[data-window="quick"]:not(.hidden)');
    const quick = app.page.frame({ name: 'quick' });
    await quick.click('.quick-reset');
    await quick.click('.quick-reset');
    await quick.waitForSelector('#toasts .toast.success');
    assert.deepEqual(await settle(start), expect(start), 'after Default resolution');
    assert.equal(await main.locator('.confirm').count(), 0);
  });
});

// The banner over the monitor page, with the display commands answered in
// the browser so that Keep and Revert can be counted. show() switches to
// another size; it is over once the banner shows and the page has been drawn
// anew for the switch.
async function banner_case(locale, body) {
  const machine = stub_machine();
  await with_app({ locale, viewport: { width: 1280, height: 800 }, prepare: (context) => install_stub(context, machine) }, async (app) => {
    const main = await app.main();
    await main.click('.disp[data-display="2"]');
    await main.waitForSelector('.monitor-view[data-display="2"] .monitor-page .tool-tabs');
    const show = () => switch_size(main, machine);
    await body({ app, main, machine, show });
  });
}

for (const [locale, keep, revert] of [['ru-RU', 'Оставить', 'Вернуть'], ['de-DE', 'Beibehalten', 'Zurücksetzen']]) {
  test(`banner in ${locale} at 1280×800: its buttons lie inside it and inside the window`, { skip, timeout: 60000 }, async () => {
    await banner_case(locale, async ({ main, show }) => {
      await show();
      const box = await main.evaluate(() => {
        const r = (el) => { const b = el.getBoundingClientRect(); return { left: b.left, right: b.right, top: b.top, bottom: b.bottom }; };
        const banner = document.querySelector('.confirm');
        return {
          banner: r(banner),
          buttons: Array.from(banner.querySelectorAll('button')).map((b) => ({ text: b.textContent, ...r(b), wraps: b.scrollWidth > b.clientWidth })),
          text: r(banner.querySelector('.confirm-text')),
          width: document.documentElement.clientWidth,
          height: document.documentElement.clientHeight,
        };
      });
      assert.deepEqual(box.buttons.map((b) => b.text), [keep, revert]);
      for (const b of [...box.buttons, box.text]) {
        assert.ok(b.left >= box.banner.left && b.right <= box.banner.right && b.top >= box.banner.top && b.bottom <= box.banner.bottom,
          `${b.text ?? 'text'} inside the banner: ${JSON.stringify(b)} in ${JSON.stringify(box.banner)}`);
      }
      assert.ok(box.buttons.every((b) => !b.wraps), 'no button is cut');
      assert.ok(box.banner.left >= 0 && box.banner.right <= box.width && box.banner.bottom <= box.height, 'the banner lies inside the window');
    });
  });
}

test('banner: it takes the focus; Enter keeps, Escape reverts; keys typed elsewhere stay there', { skip, timeout: 60000 }, async () => {
  await banner_case('en-US', async ({ app, main, machine, show }) => {
    await show();
    assert.equal(await main.evaluate(() => document.activeElement?.closest('.confirm') != null), true, 'focus is in the banner');
    // Another switch while the banner shows: its banner takes the place
    // of the first, and Enter answers once, also with the focus nowhere.
    await show();
    assert.equal(await main.locator('.confirm').count(), 1);
    await main.evaluate(() => document.activeElement.blur());
    // The banner goes at once; its command is on its way.
    await redrawn(main, machine, async () => {
      await app.page.keyboard.press('Enter');
      await main.waitForSelector('.confirm', { state: 'detached' });
      await until('confirm_mode', () => machine.sent('confirm_mode').length === 1);
    });
    assert.equal(machine.sent('confirm_mode').length, 1);
    assert.equal(machine.sent('revert_mode').length, 0);

    await show();
    await redrawn(main, machine, async () => {
      await app.page.keyboard.press('Escape');
      await main.waitForSelector('.confirm', { state: 'detached' });
      await until('revert_mode', () => machine.sent('revert_mode').length === 1);
    });
    assert.equal(machine.sent('confirm_mode').length, 1);

    // While the banner shows, Enter in the rename field names the monitor
    // and leaves the banner alone.
    await show();
    await main.click('.monitor-page .name-row .btn-icon');
    await main.fill('.name-field', 'Desk');
    machine.handlers.set_display_name = () => null;
    await main.press('.name-field', 'Enter');
    await main.waitForFunction(() => !document.querySelector('.name-field'));
    await until('set_display_name', () => machine.sent('set_display_name').length === 1);
    assert.deepEqual(machine.sent('set_display_name'), [{ display: 2, name: 'Desk' }]);
    assert.equal(await main.locator('.confirm').count(), 1);
    assert.equal(machine.sent('confirm_mode').length, 1);
  });
});
