// The system page against the running program: tiles from the simulated
// machine, the poll on the page's clock, the history charts, failures, and
// the page in other languages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { have_exe, visible_texts } from './harness.mjs';
import { fulfill_in_turn } from './in_turn.mjs';
import { with_app, open_system, record_commands, sent_named, until, clipped } from './system_support.mjs';
import { chart_window, series_values, series_stats, gpu_strip } from '../../frontend/assets/chart-math.js';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';
const CYRILLIC = /[\u0400-\u04FF]/;
const GB = (bytes) => (bytes / 2 ** 30).toFixed(1);

// The page's timers on Playwright's clock: installed before the page loads,
// paused once the page shows its first snapshot.
const with_clock = { prepare: (context) => context.clock.install() };
const pause = async (app) => app.context.clock.pauseAt(Date.now() + 1000);

// Replies of one command, in order.
function record_replies(app, name) {
  const replies = [];
  app.page.on('response', async (r) => {
    if (!r.url().endsWith(`/ipc/${name}`)) return;
    try {
      replies.push((await r.json()).ok);
    } catch {
      replies.push(undefined);
    }
  });
  return replies;
}

test('the tiles show the machine’s cores, memory and sensors, and follow each snapshot', { skip, timeout: 90000 }, async () => {
  await with_app(with_clock, async (app) => {
    const sent = record_commands(app);
    const snaps = record_replies(app, 'sysmon');
    const main = await open_system(app);
    await pause(app);
    const snap = (await app.command('sysmon')).ok;

    // Cores: one cell each, grouped as the machine reports them.
    const cells = await main.$$eval('.core-cell .core-name', (els) => els.map((e) => e.textContent));
    const groups = snap.cpu.groups;
    assert.equal(cells.length, snap.cpu.cores.length);
    assert.deepEqual(cells, groups.flatMap((g) => Array.from({ length: g.count }, (_, i) => `${g.name[0]}${i + 1}`)));
    assert.deepEqual(await main.$$eval('.core-label', (els) => els.map((e) => e.textContent)), ['Efficiency', 'Performance']);
    assert.equal(await main.textContent('.cpu-tile .card-head small'), `average of ${snap.cpu.cores.length} cores`);
    assert.match(await main.textContent('.page-sub'), new RegExp(`^${snap.chip} · updates every 2 s$`));

    // Memory: the machine's total, its four parts.
    assert.match(await main.textContent('.memory-tile .card-head .val'), new RegExp(` of ${GB(snap.memory.total)} GB$`));
    assert.equal(await main.$$eval('.mem-part', (els) => els.length), 4);

    // Sensors, in the folded statistics.
    await main.click('details.stats > summary');
    await main.click('.all-sensors > summary');
    assert.equal(await main.textContent('.all-sensors > summary'), `All sensors (${snap.temps.length})`);
    const names = await main.$$eval('.sensor-list .sensor span:first-child', (els) => els.map((e) => e.textContent));
    assert.deepEqual(names, snap.temps.map((s) => s.name));
    const battery = await main.$$eval('.bat-tile .val', (els) => els.map((e) => e.textContent));
    assert.equal(battery[2], String(snap.battery.cycles));

    // Each 2 s one snapshot, and the cells show exactly its loads.
    const before = sent_named(sent, 'sysmon').length;
    await app.context.clock.runFor(2000);
    await until(() => snaps.length >= before + 1 && snaps.at(-1), 'the next snapshot');
    assert.equal(sent_named(sent, 'sysmon').length, before + 1);
    const want = snaps.at(-1).cpu.cores.map((v) => String(Math.round(v)));
    await main.waitForFunction((w) => JSON.stringify(Array.from(document.querySelectorAll('.core-load'), (e) => e.textContent)) === JSON.stringify(w), want);
    const busy = await main.$$eval('.core-cell', (els) => els.map((e) => e.classList.contains('busy')));
    assert.deepEqual(busy, snaps.at(-1).cpu.cores.map((v) => Math.round(v) >= 70));
  });
});

test('one snapshot at a time: a slow reply holds the poll back', { skip, timeout: 60000 }, async () => {
  await with_app(with_clock, async (app) => {
    const sent = record_commands(app);
    await open_system(app);
    await pause(app);
    let release;
    const held = new Promise((r) => { release = r; });
    await app.context.route('**/ipc/sysmon', async (route) => {
      await held;
      await route.continue().catch(() => {}); // the test may have ended first
    });
    const before = sent_named(sent, 'sysmon').length;
    await app.context.clock.runFor(2000);
    await until(() => sent_named(sent, 'sysmon').length === before + 1, 'the held request');
    await app.context.clock.runFor(6000);
    assert.equal(sent_named(sent, 'sysmon').length, before + 1, 'no second request while one is out');
    release();
    await app.context.unroute('**/ipc/sysmon');
  });
});

test('a hidden window polls nothing; shown again it reads at once', { skip, timeout: 60000 }, async () => {
  await with_app(with_clock, async (app) => {
    const sent = record_commands(app);
    await open_system(app);
    await pause(app);
    // Closing the window hides it on the screen; its page is told.
    await app.page.click('.frame[data-window="main"] .titlebar .close');
    await app.page.waitForSelector('.frame[data-window="main"].hidden', { state: 'attached' });
    await app.context.clock.runFor(500);
    const before = sent_named(sent, 'sysmon').length;
    await app.context.clock.runFor(10000);
    assert.equal(sent_named(sent, 'sysmon').length, before, 'no snapshot while the window is hidden');
    await app.command('show_main');
    await until(() => sent_named(sent, 'sysmon').length > before, 'a snapshot once shown again');
  });
});

test('a failing snapshot is reported once per run of failures; the figures stay', { skip, timeout: 60000 }, async () => {
  await with_app(with_clock, async (app) => {
    const main = await open_system(app);
    await pause(app);
    await main.evaluate(() => {
      window.seen_toasts = [];
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) window.seen_toasts.push(n.textContent);
      }).observe(document.getElementById('toasts'), { childList: true });
    });
    const total = await main.textContent('.cpu-tile .card-head .big');
    const fail = (route) => fulfill_in_turn(route, { status: 500, contentType: 'text/plain', body: 'sampler gone' });
    // One tick, and its reply handled by the page before the next.
    const step = async () => {
      const answered = app.page.waitForResponse((r) => r.url().endsWith('/ipc/sysmon'));
      await app.context.clock.runFor(2000);
      await answered;
      // The reply still has to pass through the page's promise chain.
      await new Promise((r) => setTimeout(r, 200));
    };

    await app.context.route('**/ipc/sysmon', fail);
    for (let i = 0; i < 4; i++) await step();
    assert.deepEqual(await main.evaluate(() => window.seen_toasts), ['sampler gone']);
    assert.equal(await main.textContent('.cpu-tile .card-head .big'), total, 'the last figures stay');

    await app.context.unroute('**/ipc/sysmon', fail);
    await step();
    await app.context.route('**/ipc/sysmon', fail);
    await step();
    await step();
    assert.deepEqual(await main.evaluate(() => window.seen_toasts), ['sampler gone', 'sampler gone'], 'a new run of failures is reported again');
  });
});

test('the charts draw from the history; period and folding are kept and fetch at once', { skip, timeout: 90000 }, async () => {
  await with_app(with_clock, async (app) => {
    const sent = record_commands(app);
    const histories = record_replies(app, 'sysmon_history');
    const main = await open_system(app);
    await pause(app);
    // The sampler records every 5 s of real time: wait for a short history.
    await until(async () => ((await app.command('sysmon_history', { minutes: 10 })).ok || []).length >= 2, 'two history points');

    const asked = sent_named(sent, 'sysmon_history').length;
    await main.click('details.stats > summary');
    await until(() => sent_named(sent, 'sysmon_history').length === asked + 1, 'the history fetched on opening');
    assert.deepEqual(sent_named(sent, 'sysmon_history').at(-1).args, { minutes: 60 });
    assert.equal(await main.evaluate(() => localStorage.getItem('sys.stats.open')), '1');

    await until(() => histories.length === asked + 1 && histories.at(-1), 'its reply');
    const points = histories.at(-1);
    assert.ok(points.length >= 2);
    await main.waitForSelector('.chart-load path.line.s1', { state: 'attached' });
    const { points: inside } = chart_window(points, 60);
    const cpu = series_stats(series_values(inside, 'cpu'));
    const stats = await main.$$eval('.chart-load .chart-stat b', (els) => els.map((e) => e.textContent));
    assert.deepEqual(stats, [`${Math.round(cpu.mean)}%`, `${Math.round(cpu.p95)}%`, `${Math.round(cpu.max)}%`]);
    assert.equal(await main.textContent('.chart-load .x-axis span:first-child'), '−60 min');
    assert.match(await main.textContent('.chart-fan .chart-foot small'), /^quiet \(up to 2100 rpm\) — \d+% of the time · spun up \d+ min$/);
    const strip = gpu_strip(points);
    assert.equal(await main.textContent('.gpu-tile .sys-value .val'), `${Math.round(strip.mean)}%`);
    const bars = await main.$$eval('.gpu-strip > *', (els) => els.map((e) => e.className));
    assert.deepEqual(bars, strip.bars.map((b) => (b.empty ? 'minute-bar empty' : 'minute-bar')));

    // The period: stored, marked, fetched at once.
    await main.click('.period button[data-period="10"]');
    await until(() => sent_named(sent, 'sysmon_history').length === asked + 2, 'the history for 10 minutes');
    assert.deepEqual(sent_named(sent, 'sysmon_history').at(-1).args, { minutes: 10 });
    assert.equal(await main.evaluate(() => localStorage.getItem('sys.stats.period')), '10');
    await main.waitForFunction(() => document.querySelector('.chart-load .x-axis span')?.textContent === '−10 min');

    // Folded: stored, and the next fetches ask 10 minutes for the strip only.
    await main.click('.period button[data-period="60"]');
    await until(() => sent_named(sent, 'sysmon_history').length === asked + 3, 'the history for 60 minutes');
    await main.click('details.stats > summary');
    await until(() => sent_named(sent, 'sysmon_history').length === asked + 4, 'the history on folding');
    assert.deepEqual(sent_named(sent, 'sysmon_history').at(-1).args, { minutes: 10 });
    assert.equal(await main.evaluate(() => localStorage.getItem('sys.stats.open')), '0');

    // Throttled: snapshots within 5 s of the last fetch ask nothing more.
    await app.context.clock.runFor(4000);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(sent_named(sent, 'sysmon_history').length, asked + 4);
    await app.context.clock.runFor(2000);
    await until(() => sent_named(sent, 'sysmon_history').length === asked + 5, 'the throttled fetch');
  });
});

test('a period chosen while the history is on its way is fetched right after', { skip, timeout: 60000 }, async () => {
  await with_app(with_clock, async (app) => {
    const sent = record_commands(app);
    const main = await open_system(app);
    await pause(app);
    let release;
    const held = new Promise((r) => { release = r; });
    await app.context.route('**/ipc/sysmon_history', async (route) => {
      await held;
      await route.continue().catch(() => {});
    });
    const asked = sent_named(sent, 'sysmon_history').length;
    await main.click('details.stats > summary');
    await until(() => sent_named(sent, 'sysmon_history').length === asked + 1, 'the held fetch');
    await main.click('.period button[data-period="10"]');
    assert.equal(sent_named(sent, 'sysmon_history').length, asked + 1, 'one at a time');
    release();
    await until(() => sent_named(sent, 'sysmon_history').length === asked + 2, 'the fetch for the new period');
    assert.deepEqual(sent_named(sent, 'sysmon_history').map((c) => c.args.minutes).slice(asked), [60, 10]);
    await main.waitForFunction(() => document.querySelector('.chart-load .x-axis span')?.textContent === '−10 min');
    await app.context.unroute('**/ipc/sysmon_history');
  });
});

for (const [locale, lang] of [['en-US', 'en'], ['de-DE', 'de'], ['ja-JP', 'ja']]) {
  test(`the system page in ${lang} at 1280×800: translated and nothing cut off`, { skip, timeout: 90000 }, async () => {
    await with_app({ locale }, async (app) => {
      const main = await open_system(app);
      await main.click('details.stats > summary');
      await main.click('.all-sensors > summary');
      await main.waitForSelector('.cooling .badge:not([hidden])');
      await main.waitForSelector('.chart-load .x-axis span:not(:empty)');
      const texts = await visible_texts(main);
      const russian = texts.filter((s) => CYRILLIC.test(s));
      assert.deepEqual(russian, []);
      assert.ok(texts.length > 60, `only ${texts.length} texts`);
      assert.deepEqual(await clipped(main, '.system-page'), []);
    });
  });
}
