// The system page with snapshots shaped on purpose (the real reply, changed
// on its way to the page): odd core groups, a Mac without fans or battery,
// zeros and names from outside shown as plain text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { have_exe } from './harness.mjs';
import { with_app, open_system } from './system_support.mjs';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';

// Every "sysmon" reply passes through `change(snapshot)` before the page
// sees it.
function shape_snapshots(change) {
  return {
    prepare: (context) => context.route('**/ipc/sysmon', async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      if (body.ok) change(body.ok);
      await route.fulfill({ response: res, json: body });
    }),
  };
}

const cores = (n, load = 20) => Array.from({ length: n }, (_, i) => (i === 0 ? 72 : load));

test('core groups: counts that do not add up give one row; ten cores wrap at eight; 72 % is busy', { skip, timeout: 60000 }, async () => {
  const cases = [
    {
      cpu: { total: 25, cores: cores(6), groups: [{ name: 'Performance', count: 4 }] },
      labels: ['Cores'], names: ['1', '2', '3', '4', '5', '6'], cols: '6',
    },
    {
      cpu: { total: 25, cores: cores(12), groups: [{ name: 'Efficiency', count: 2 }, { name: 'Performance', count: 10 }] },
      labels: ['Efficiency', 'Performance'], names: ['E1', 'E2', ...Array.from({ length: 10 }, (_, i) => `P${i + 1}`)], cols: '8',
    },
    {
      cpu: { total: 25, cores: cores(3), groups: [{ name: 'Super', count: 1 }, { name: 'Turbo', count: 2 }] },
      labels: ['Super', 'Turbo'], names: ['S1', 'T1', 'T2'], cols: '2',
    },
  ];
  for (const c of cases) {
    await with_app(shape_snapshots((s) => { s.cpu = c.cpu; }), async (app) => {
      const main = await open_system(app);
      assert.deepEqual(await main.$$eval('.core-label', (els) => els.map((e) => e.textContent)), c.labels);
      assert.deepEqual(await main.$$eval('.core-name', (els) => els.map((e) => e.textContent)), c.names);
      assert.equal(await main.$eval('.core-rows', (el) => el.style.getPropertyValue('--cols')), c.cols);
      assert.deepEqual(await main.$$eval('.core-cell.busy .core-name', (els) => els.map((e) => e.textContent)), [c.names[0]]);
      assert.equal(await main.$eval('.core-cell', (el) => el.style.getPropertyValue('--load')), '72');
      const fast = await main.$$eval('.core-row', (rows) => rows.map((r) => r.classList.contains('fast')));
      assert.deepEqual(fast, c.labels.length > 1 ? [...Array(c.labels.length - 1).fill(false), true] : [false]);
    });
  }
});

test('a Mac without fans, battery, graphics or power: the card shows only the passive text', { skip, timeout: 60000 }, async () => {
  const change = (s) => {
    s.fans = [];
    s.battery = null;
    s.gpu = null;
    s.power_w = null;
  };
  await with_app(shape_snapshots(change), async (app) => {
    const main = await open_system(app);
    await main.waitForSelector('.cooling .passive:not([hidden])');
    // Wait past the first helper status: the badge must stay hidden.
    await main.waitForFunction(() => document.querySelector('.helper-buttons')?.children.length > 0);
    const shown = (sel) => main.$eval(sel, (el) => el.checkVisibility());
    assert.equal(await shown('.cooling .passive'), true);
    for (const sel of ['.cooling .fan-block', '.cooling .cool-control', '.cooling .badge', '.cooling .helper-toggle', '.cooling .helper-block']) {
      assert.equal(await shown(sel), false, sel);
    }
    assert.equal(await shown('.gpu-tile'), false);
    assert.equal(await main.$eval('.sys-tiles', (el) => el.classList.contains('solo')), true);
    await main.click('details.stats > summary');
    assert.equal(await shown('.chart-fan'), false);
    assert.equal(await shown('.chart-power'), false);
    assert.equal(await shown('.battery-block'), false);
    assert.equal(await main.textContent('.cpu-tile .sys-value:nth-child(2) .val'), '—');
  });
});

test('values from outside are plain text, and 0 is shown', { skip, timeout: 60000 }, async () => {
  const change = (s) => {
    s.fans = [{ rpm: 1500, min: 1200, max: 0, target: 1500 }];
    s.thermal = 2;
    s.procs = {
      cpu: [
        { name: '/Applications/Tool.app/Contents/MacOS/Tool', cpu: 130, mem: 2 ** 30, count: 3 },
        { name: '<img src=x onerror=alert(1)>', cpu: 0, mem: 0, count: 1 },
        { name: 'C:\\odd\\0', cpu: 0.4, mem: 0, count: 0 },
      ],
      mem: [{ name: '0', cpu: 0, mem: 0, count: 2 }],
    };
    s.battery = { ...s.battery, cycles: 0, health: 79, external: false, charging: false, minutes: 0, battery_w: -6.04 };
    s.temps = [{ name: '<b>bold</b> tdie', celsius: 96, group: 'cpu', limit: null }, { name: '0', celsius: 0, group: 'other', limit: null }];
  };
  await with_app(shape_snapshots(change), async (app) => {
    const main = await open_system(app);
    await main.waitForSelector('.procs:not([hidden]) .proc');
    const names = await main.$$eval('.procs .proc', (els) => els.map((e) => [e.title, e.querySelector('.proc-name').textContent, e.querySelector('.val').textContent, e.querySelector('.val').className]));
    assert.deepEqual(names, [
      ['/Applications/Tool.app/Contents/MacOS/Tool', 'Tool ×3', '130 %', 'val mono warm'],
      ['<img src=x onerror=alert(1)>', '<img src=x onerror=alert(1)>', '0 %', 'val mono'],
      ['C:\\odd\\0', '0', '0 %', 'val mono'],
      ['0', '0 ×2', '0.0 GB', 'val mono'],
    ]);
    assert.equal(await main.$$eval('.system-page img, .system-page b:not(.mono)', (els) => els.length), 0, 'no markup from outside');

    // The fan without a maximum: the bar's top is the speed itself.
    assert.equal(await main.$eval('.cooling .progress-fill', (el) => el.style.width), '100%');
    assert.equal(await main.textContent('.cooling .fan-range'), '1200 … 0');
    assert.equal(await main.textContent('.cooling .throttle'), 'Mac is throttling');
    assert.equal(await main.textContent('.cooling .cool-temp'), '96 °C');
    assert.equal(await main.getAttribute('.cooling .cool-temp', 'class'), 'big mono cool-temp hot');
    assert.equal(await main.textContent('.cooling .cool-sensor'), 'Hottest core sensor: <b>bold</b> tdie');

    await main.click('details.stats > summary');
    await main.click('.all-sensors > summary');
    const bat = await main.$$eval('.bat-tile', (els) => els.map((e) => [e.querySelector('.val').textContent, e.querySelector('.muted:last-child').textContent]));
    assert.equal(bat[1][0], '79 %');
    assert.match(bat[1][1], / · service due$/);
    assert.deepEqual(bat[2], ['0', 'of 1000 rated by Apple']);
    assert.equal(bat[0][1], '0 min left');
    assert.equal(await main.textContent('.battery-source'), 'On battery · drawing 6.0 W');
    const sensors = await main.$$eval('.sensor-list .sensor', (els) => els.map((e) => e.textContent));
    assert.deepEqual(sensors, ['<b>bold</b> tdie96.0 °C', '00.0 °C']);
  });
});
