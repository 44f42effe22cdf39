// A slider whose read fails does not stay movable on a stale cached value,
// and says why in the page's language.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start, have_exe } from './harness.mjs';
import { stub_machine, install_stub } from './stub_displays.mjs';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';

test('a cached slider whose read fails is disabled, with the failure translated', { skip, timeout: 60000 }, async () => {
  const machine = stub_machine();
  machine.handlers.ddc_read = ({ code }) => {
    if (code === 18) throw 'нет ответа';
    return { value: 17, max: 0 };
  };
  const app = await start({ locale: 'de-DE', prepare: (context) => install_stub(context, machine) });
  try {
    const main = await app.main();
    await main.evaluate(() => localStorage.setItem('qh.slider.2.18', JSON.stringify({ value: 30, max: 100, min: 0, hw: true })));
    await main.click('.disp[data-display="2"]');
    const contrast = '.slider-row:has(.slider-label:text-is("Kontrast"))';
    await main.locator(`${contrast} .slider-note`, { hasText: 'keine Antwort' }).waitFor();
    assert.equal(await main.isDisabled(`${contrast} input[type=range]`), true);
    assert.equal(await main.isDisabled('.slider-row:has(.slider-label:text-is("Helligkeit")) input[type=range]'), false);
  } finally {
    await app.stop();
  }
});
