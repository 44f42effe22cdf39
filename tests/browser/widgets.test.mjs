// The monitor page's own behaviour with the display commands answered by a
// stand-in (stub_displays.mjs): sliders and the mode queue.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start, have_exe } from './harness.mjs';
import { stub_machine, install_stub } from './stub_displays.mjs';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';

// clock: the pages' timers on Playwright's clock, to be paused by the test.
async function with_stub(setup, body, { clock = false } = {}) {
  const machine = stub_machine();
  setup(machine);
  const app = await start({
    prepare: async (context) => {
      if (clock) await context.clock.install();
      await install_stub(context, machine);
    },
  });
  const errors = [];
  app.page.on('pageerror', (e) => errors.push(String(e)));
  try {
    const main = await app.main();
    await main.click('.disp[data-display="2"]');
    await main.waitForSelector('.monitor-page .display-name:text-is("Studio")');
    await body(main, machine, app);
    assert.deepEqual(errors, []);
  } finally {
    await app.stop();
  }
}

const slider = (label) => `.slider-row:has(.slider-label:text-is("${label}")) input[type=range]`;

test('sliders: a DDC slider writes once after the movement, brightness on every step', { skip }, async () => {
  await with_stub(() => {}, async (main, machine, app) => {
    await main.waitForSelector(`${slider('Contrast')}:not([disabled])`);
    await main.waitForSelector(`${slider('Brightness')}:not([disabled])`);
    machine.calls.length = 0;
    // The pause holds the write's delay however slowly the keys arrive.
    await app.context.clock.pauseAt(Date.now() + 1000);
    await main.focus(slider('Contrast'));
    for (let i = 0; i < 3; i++) await main.press(slider('Contrast'), 'ArrowRight');
    assert.deepEqual(machine.sent('ddc_write'), [], 'nothing written while the slider moves');
    await app.context.clock.runFor(400);
    await app.page.waitForTimeout(100);
    assert.deepEqual(machine.sent('ddc_write'), [{ display: 2, code: 18, value: 80 }], 'ticks on: the contrast steps by 10');
    await main.focus(slider('Brightness'));
    for (let i = 0; i < 4; i++) await main.press(slider('Brightness'), 'ArrowLeft');
    await app.page.waitForTimeout(200);
    assert.deepEqual(machine.sent('bright_set').map((a) => a.percent), [69, 68, 67, 66]);
    assert.equal(await main.textContent('.slider-row:has(.slider-label:text-is("Brightness")) .slider-val'), '66');
  }, { clock: true });
});

test('sliders: a cached reading shows at once; software dimming starts at 20 with its note', { skip }, async () => {
  await with_stub(
    (machine) => {
      machine.handlers.bright_get = () => ({ percent: 40, hardware: false });
      machine.handlers.ddc_read = ({ code }) => (code === 18 ? new Promise(() => {}) : { value: 17, max: 0 });
    },
    async (main) => {
      await main.evaluate(() => localStorage.setItem('qh.slider.2.18', JSON.stringify({ value: 30, max: 100, min: 0, hw: true })));
      await main.click('.sidebar .refresh');
      await main.waitForSelector(`${slider('Contrast')}:not([disabled])`);
      assert.equal(await main.inputValue(slider('Contrast')), '30', 'from the cache, before any reply');
      await main.waitForSelector(`${slider('Brightness')}[min="20"]`);
      assert.equal(await main.inputValue(slider('Brightness')), '40');
      assert.equal(await main.textContent('.slider-row:has(.slider-label:text-is("Brightness")) .slider-note'), 'DDC unavailable — software dimming');
    },
  );
});

test('a failed DDC read is retried once, then shown in the note and forgotten', { skip }, async () => {
  await with_stub(
    (machine) => {
      machine.handlers.ddc_read = ({ code }) => {
        if (code === 18) throw 'DDC: the monitor did not answer';
        return { value: 17, max: 0 };
      };
    },
    async (main, machine, app) => {
      await main.evaluate(() => localStorage.setItem('qh.slider.2.18', JSON.stringify({ value: 30, max: 100, min: 0, hw: true })));
      // Let the first page's read and its retry finish before counting.
      await app.page.waitForTimeout(800);
      machine.calls.length = 0;
      await main.click('.sidebar .refresh');
      const reads = () => machine.calls.filter(([n, a]) => n === 'ddc_read' && a.code === 18);
      for (let waited = 0; reads().length < 2 && waited < 3000; waited += 50) await app.page.waitForTimeout(50);
      await app.page.waitForTimeout(300);
      assert.equal(await main.textContent('.slider-row:has(.slider-label:text-is("Contrast")) .slider-note'), 'DDC: the monitor did not answer');
      assert.equal(reads().length, 2);
      assert.ok(reads()[1][2] - reads()[0][2] >= 450, 'retried after half a second');
      assert.equal(await main.evaluate(() => localStorage.getItem('qh.slider.2.18')), null);
    },
  );
});

test('mode queue: quick clicks collapse into the latest; a later failure still offers the banner', { skip }, async () => {
  let release;
  await with_stub(
    (machine) => {
      const plain = machine.handlers.set_mode;
      machine.handlers.set_mode = (args) => {
        const first = machine.sent('set_mode').length === 1;
        if (first) return new Promise((resolve) => (release = () => resolve(plain(args))));
        if (machine.fail_next) throw 'current mode unknown';
        return plain(args);
      };
    },
    async (main, machine, app) => {
      await main.click('.tool-tabs button:has(.icon--star)');
      await main.click('.all-modes');
      const tiles = await main.$$('.size:not(.current) .size-main');
      assert.ok(tiles.length >= 3);
      await tiles[0].click();
      await tiles[1].click();
      await tiles[2].click();
      machine.fail_next = true;
      await app.page.waitForTimeout(200);
      release();
      await main.waitForSelector('.confirm');
      const sent = machine.sent('set_mode');
      assert.equal(sent.length, 2, 'the first and the last');
      assert.ok(sent.every((a) => a.revertSecs === 12 && a.display === 2));
      await main.waitForFunction(() => Array.from(document.querySelectorAll('#toasts .toast.error')).some((el) => el.textContent === 'current mode unknown'));
      assert.match(await main.textContent('.confirm-text'), /^Picture OK\? Reverting in 1[12] s$/);
      await main.click('.confirm button:has-text("Keep")');
      await main.waitForSelector('.confirm', { state: 'detached' });
      assert.equal(machine.sent('confirm_mode').length, 1);
    },
  );
});
