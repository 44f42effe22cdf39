// The cooling card against the running program: the helper installed and
// removed from the card (the simulated Mac's administrator prompt and
// launchd start the real daemon), fan modes that the SMC follows, refusals
// that put the control back, the manual share's delay and the curve chart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { have_exe } from './harness.mjs';
import { with_app, open_system, record_commands, sent_named, smc_state, sim_file, until, helper_status } from './system_support.mjs';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';
const PLIST = '/Library/LaunchDaemons/app.quillhaven.helper.plist';

async function set_fan_prefs(app, fields) {
  const prefs = (await app.command('prefs_get')).ok;
  const r = await app.command('prefs_set', { prefs: { ...prefs, ...fields } });
  assert.ok(!r.err, r.err);
}

const active_mode = (main) => main.getAttribute('.fan-modes button.active', 'data-mode');

// How many "fan_apply" calls have been answered. The back end saves the fan
// preferences after the daemon took the mode and before it answers, so the
// daemon reporting the new mode does not yet mean the preferences hold it.
function count_answers(app, name) {
  let n = 0;
  app.page.on('response', (r) => {
    if (r.request().method() === 'POST' && new URL(r.url()).pathname === `/ipc/${name}`) n += 1;
  });
  return () => n;
}
const points_line = (main) => main.textContent('.points-line');

// Centre of curve point i in page coordinates, the chart scrolled into view.
// The point is found and measured in one look at the page: the chart is
// drawn again on every snapshot and status read.
async function dot(app, main, i) {
  const frame = await app.page.$eval('iframe[name="main"]', (f) => {
    const r = f.getBoundingClientRect();
    return { x: r.x + f.clientLeft, y: r.y + f.clientTop };
  });
  const c = await main.evaluate((i) => {
    document.querySelector('.curve-chart').scrollIntoView({ block: 'center' });
    const r = document.querySelector(`.curve-chart circle[data-i="${i}"]`).getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  }, i);
  return { x: frame.x + c.x, y: frame.y + c.y };
}

async function right_click(app, main, i) {
  const at = await dot(app, main, i);
  await app.page.mouse.click(at.x, at.y, { button: 'right' });
}

test('install the helper, drive the fans at 60 % and by a dragged curve, then remove it', { skip, timeout: 240000 }, async () => {
  await with_app({}, async (app) => {
    const sent = record_commands(app);
    const answered = count_answers(app, 'fan_apply');
    const main = await open_system(app);
    await main.waitForSelector('.cooling .badge:text("Helper not installed")');
    assert.equal(await main.isVisible('.helper-block'), true, 'the helper block opens while no helper runs');
    assert.ok(await main.$('.cool-control.off'), 'the control is dimmed');

    // Install: the daemon really starts and answers.
    await main.click('.helper-buttons button:text("Install")');
    await main.waitForSelector('.toast.info:has-text("Helper installed")', { timeout: 40000 });
    await main.waitForSelector('.cooling .badge.keep:text("Helper running")', { timeout: 20000 });
    assert.ok(fs.existsSync(sim_file(app, PLIST)));
    const running = await helper_status(app);
    assert.equal(running.running, true);
    assert.equal(running.outdated, false);
    assert.deepEqual(await main.$$eval('.helper-buttons button', (els) => els.map((e) => e.textContent)), ['Delete']);
    await main.waitForSelector('.cool-control:not(.off)');

    // Fixed at 60 %: one fan_apply, the daemon in that mode, the fans taken
    // and heading for 60 % of their range.
    await main.click('.fan-modes button[data-mode="manual"]');
    await until(() => sent_named(sent, 'fan_apply').length === 1, 'the mode change');
    await main.waitForSelector('.mode-block[data-for="manual"]:not([hidden])');
    await main.$eval('.mode-block[data-for="manual"] input[type="range"]', (input) => {
      for (const v of [55, 58, 60]) {
        input.value = String(v);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    assert.equal(await main.textContent('.manual-value'), '60%', 'the value follows at once');
    await until(() => sent_named(sent, 'fan_apply').length === 2, 'the share');
    assert.deepEqual(sent_named(sent, 'fan_apply')[1].args, { mode: 'manual', profile: 'balanced', manual: 60, custom: '50:0,65:25,75:55,85:100' });
    await until(async () => (await helper_status(app)).state?.mode === 'manual 60', 'the daemon in manual 60');
    // The daemon raises the speed at most 120 rpm a step: wait until every
    // fan is taken and past half of its range on the way to 60 % (the
    // helper never goes below its cool curve, so it may end a little higher).
    await until(() => smc_state(app).fans.every((f) => f.forced && f.target >= f.min + 0.5 * (f.max - f.min)),
      'the fans taken and past half their range', 90000);
    const state = (await helper_status(app)).state;
    assert.ok(state.target >= 1200 + 0.5 * 4500, `helper target ${state.target}`);
    await until(() => answered() === 2, 'the share answered');
    assert.equal((await app.command('prefs_get')).ok.fan_manual, 60);

    // A custom curve: drag the second point up, apply; the daemon follows it.
    await main.click('.fan-modes button[data-mode="custom"]');
    await until(() => sent_named(sent, 'fan_apply').length === 3, 'custom mode');
    await main.waitForSelector('.curve-chart circle[data-i="1"]');
    assert.equal(await points_line(main), 'Points: 50 °C → 0 %, 65 °C → 25 %, 75 °C → 55 %, 85 °C → 100 %');
    const from = await dot(app, main, 1);
    const to = await dot(app, main, 2);
    await app.page.mouse.move(from.x, from.y);
    await app.page.mouse.down();
    await app.page.mouse.move(from.x, (from.y + to.y) / 2 - 3, { steps: 4 });
    await app.page.mouse.move(from.x, to.y - 40, { steps: 4 });
    await app.page.mouse.up();
    // Dragged above the next point's share: held at 55 %.
    assert.equal(await points_line(main), 'Points: 50 °C → 0 %, 65 °C → 55 %, 75 °C → 55 %, 85 °C → 100 %');
    assert.equal(await main.isVisible('.curve-editor'), true, 'a drag opens the editor');
    await main.click('.apply-curve');
    await until(() => sent_named(sent, 'fan_apply').length === 4, 'the curve');
    assert.equal(sent_named(sent, 'fan_apply')[3].args.custom, '50:0,65:55,75:55,85:100');
    await until(async () => (await helper_status(app)).state?.mode === 'custom 50:0,65:55,75:55,85:100', 'the daemon on the new curve');
    await until(() => answered() === 4, 'the curve answered');
    assert.equal((await app.command('prefs_get')).ok.fan_custom, '50:0,65:55,75:55,85:100');

    // Remove: the fans go back to the system.
    await main.click('.helper-buttons button:text("Delete")');
    await main.waitForSelector('.toast.info:has-text("Helper removed, macOS controls the fans again")', { timeout: 40000 });
    await main.waitForSelector('.cooling .badge.warm:text("Helper not installed")');
    assert.equal((await helper_status(app)).running, false);
    assert.equal(fs.existsSync(sim_file(app, PLIST)), false);
    assert.ok(smc_state(app).fans.every((f) => !f.forced), 'the fans handed back');
    assert.deepEqual(await main.$$eval('.helper-buttons button', (els) => els.map((e) => e.textContent)), ['Install']);
  });
});

// The system page's hint to install the helper follows what the cooling
// card does: gone at once after the card installed the helper (its own
// Install would install it again), back after the card removed it.
test('the fan hint goes when the card installs the helper and comes back when it removes it', { skip, timeout: 120000 }, async () => {
  await with_app({}, async (app) => {
    const main = await open_system(app);
    const hint = '.system-page .hints .hint:has-text("macOS controls the fans")';
    await main.waitForSelector(hint);
    await main.click('.helper-buttons button:text("Install")');
    await main.waitForSelector('.toast.info:has-text("Helper installed")', { timeout: 40000 });
    // Without the window's focus coming back: the card's install alone.
    await main.waitForSelector(hint, { state: 'detached', timeout: 5000 });

    await main.click('.helper-buttons button:text("Delete")');
    await main.waitForSelector('.toast.info:has-text("Helper removed, macOS controls the fans again")', { timeout: 40000 });
    await main.waitForSelector(hint, { timeout: 5000 });
    assert.equal((await helper_status(app)).running, false);
  });
});

test('a refused fan choice puts the control back; the manual share is sent once, 300 ms after the last move', { skip, timeout: 90000 }, async () => {
  await with_app({ prepare: (context) => context.clock.install() }, async (app) => {
    const sent = record_commands(app);
    const main = await open_system(app);
    await app.context.clock.pauseAt(Date.now() + 1000);
    await main.waitForSelector('.cooling .badge:text("Helper not installed")');

    // No helper: the daemon cannot take a mode; the page goes back to macOS.
    await main.click('.fan-modes button[data-mode="curve"]');
    await main.waitForSelector('.toast.error:has-text("helper is not running")');
    await main.waitForFunction(() => document.querySelector('.fan-modes button.active')?.dataset.mode === 'auto');
    assert.equal(await main.isVisible('.mode-block[data-for="auto"]'), true);
    assert.equal((await app.command('prefs_get')).ok.fan_mode, 'auto', 'nothing stored');
  });

  await with_app({ prepare: (context) => context.clock.install() }, async (app) => {
    await set_fan_prefs(app, { fan_mode: 'manual', fan_manual: 50 });
    const sent = record_commands(app);
    const main = await open_system(app);
    await app.context.clock.pauseAt(Date.now() + 1000);
    assert.equal(await active_mode(main), 'manual');
    await main.$eval('.mode-block[data-for="manual"] input[type="range"]', (input) => {
      for (const v of [60, 70, 80]) {
        input.value = String(v);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    assert.equal(await main.textContent('.manual-value'), '80%');
    await app.context.clock.runFor(299);
    assert.equal(sent_named(sent, 'fan_apply').length, 0, 'nothing before 300 ms');
    await app.context.clock.runFor(1);
    await until(() => sent_named(sent, 'fan_apply').length === 1, 'one fan_apply');
    assert.equal(sent_named(sent, 'fan_apply')[0].args.manual, 80);
    await main.waitForSelector('.toast.error:has-text("helper is not running")');
    await main.waitForFunction(() => document.querySelector('.manual-value')?.textContent === '50%');
    assert.equal(await main.$eval('.mode-block[data-for="manual"] input[type="range"]', (i) => i.value), '50');
    await app.context.clock.runFor(1000);
    assert.equal(sent_named(sent, 'fan_apply').length, 1, 'still one');
  });
});

test('curve chart: drag limits, double-click inserts, right-click removes without a context menu', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    await set_fan_prefs(app, { fan_mode: 'custom', fan_custom: '40:0,60:30,80:70' });
    const sent = record_commands(app);
    const main = await open_system(app);
    await main.waitForSelector('.curve-chart circle[data-i="2"]');

    // Snapshots and status reads draw the chart again; its points stay the
    // elements they were (one may be under the pointer), untouched.
    await main.evaluate(() => {
      window.touched = 0;
      for (const c of document.querySelectorAll('.curve-chart circle')) c.kept = true;
      new MutationObserver((list) => { window.touched += list.filter((m) => m.target.closest('.points')).length; })
        .observe(document.querySelector('.curve-chart'), { subtree: true, childList: true, attributes: true });
    });
    const asked = (name) => sent_named(sent, name).length;
    const [snapshots, statuses] = [asked('sysmon'), asked('helper_status')];
    await until(() => asked('sysmon') >= snapshots + 2 && asked('helper_status') >= statuses + 2, 'two snapshots and status reads');
    assert.deepEqual(await main.evaluate(() => [window.touched, Array.from(document.querySelectorAll('.curve-chart circle'), (c) => c.kept === true)]),
      [0, [true, true, true]]);

    await main.evaluate(() => {
      window.menus = [];
      window.addEventListener('contextmenu', (e) => window.menus.push(e.defaultPrevented));
    });

    // The middle point dragged far up and left stops at 41 °C and 70 %.
    const mid = await dot(app, main, 1);
    const chart = await (await main.$('.curve-chart')).boundingBox();
    await app.page.mouse.move(mid.x, mid.y);
    await app.page.mouse.down();
    await app.page.mouse.move(chart.x + 2, chart.y + 2, { steps: 5 });
    await app.page.mouse.up();
    assert.equal(await points_line(main), 'Points: 40 °C → 0 %, 41 °C → 70 %, 80 °C → 70 %');

    // Double-click on empty space at about 60 °C inserts a point there.
    const x60 = chart.x + (chart.width * 40) / 90;
    await app.page.mouse.dblclick(x60, chart.y + chart.height * 0.6);
    assert.match(await points_line(main), /^Points: 40 °C → 0 %, 41 °C → 70 %, 6\d °C → 70 %, 80 °C → 70 %$/);
    assert.equal(await main.$$eval('.curve-row', (rows) => rows.length), 4, 'the editor has a row per point');

    // Right-click on a dot removes it; on one of only two it does nothing.
    await right_click(app, main, 2);
    await right_click(app, main, 1);
    assert.equal(await points_line(main), 'Points: 40 °C → 0 %, 80 °C → 70 %');
    await right_click(app, main, 0);
    assert.equal(await points_line(main), 'Points: 40 °C → 0 %, 80 °C → 70 %');
    assert.deepEqual(await main.evaluate(() => window.menus), [true, true, true], 'no context menu on a dot');

    // A bad curve is never sent: the warning, and a toast on Apply.
    await main.fill('.curve-row:nth-child(2) input[type="number"] >> nth=0', '30');
    assert.equal(await main.textContent('.curve-warning'), 'Temperature must rise and fan speed must not drop.');
    await main.click('.apply-curve');
    await main.waitForSelector('.toast.error:has-text("Temperature must rise and fan speed must not drop.")');
    await main.fill('.curve-row:nth-child(2) input[type="number"] >> nth=0', '90');
    assert.equal(await main.isVisible('.curve-warning'), false);
    assert.equal(sent_named(sent, 'fan_apply').length, 0);
  });
});
