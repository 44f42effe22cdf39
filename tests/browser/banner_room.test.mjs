// The keep-or-revert banner shows over the bottom of the main window; while
// it does, the window's last content can be scrolled clear of it. Toasts keep
// their own place meanwhile: the top right, 80 px from the top and 16 px from
// the right, at most 380 px wide, over everything. In each of the nine
// languages at 1280×800: the monitor page with the "All modes" tiles open and
// a mode switch waiting to be kept, and the language's longest toast.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { with_app, have_exe } from './harness.mjs';
import { stub_machine, install_stub, switch_size } from './stub_displays.mjs';
import { LANGUAGES, lookup, fill } from '../../frontend/assets/i18n.js';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';

// Every toast the pages show with a text of their own: toast('kind', t('…')).
const ASSETS = new URL('../../frontend/assets/', import.meta.url);
const TOAST_KEYS = [...new Set(readdirSync(ASSETS).filter((f) => f.endsWith('.js'))
  .flatMap((f) => [...readFileSync(new URL(f, ASSETS), 'utf8').matchAll(/toast\('\w+', t\('([^']+)'/g)].map((m) => m[1])))];
const SAMPLE = { n: 3, name: 'Evening', width: 3200, height: 1800,
  p: '/Library/Displays/Contents/Resources/Overrides/DisplayVendorID-4f52/DisplayProductID-2437' };

// The language's longest toast text.
function longest_toast(lang) {
  return TOAST_KEYS.map((key) => fill(lookup(lang, key), SAMPLE)).sort((a, b) => b.length - a.length)[0];
}

// In the main window with the banner showing: scrolls the content to its
// end and looks at the last row of the "All modes" tiles, then shows `text`
// as a toast through the page's own toast module (`module`, served under a
// name with its content's hash) and looks at where the toasts stand once
// they have slid in. Returns what is wrong.
async function look({ module, text }) {
  const rect = (el) => el.getBoundingClientRect();
  const out = [];
  const banner = document.querySelector('.confirm');
  if (!banner) return ['no keep-or-revert banner'];
  // The room follows the banner's size as the frame after a change is drawn.
  await Promise.all(banner.getAnimations().map((a) => a.finished));
  await new Promise((r) => requestAnimationFrame(r));
  const box = document.querySelector('.main');
  box.scrollTop = box.scrollHeight;
  const tiles = [...document.querySelectorAll('.size-groups .size')];
  if (!tiles.length) out.push('no "All modes" tiles');
  const end = Math.max(...tiles.map((el) => rect(el).bottom));
  const top = rect(banner).top;
  for (const el of tiles.filter((e) => rect(e).bottom >= end - 1)) {
    const r = rect(el);
    if (r.bottom > top) out.push(`the last row's tile "${el.querySelector('.mono').textContent}" ends at ${r.bottom}, under the banner from ${top}`);
  }

  const { toast } = await import(new URL(module, location.href).href);
  toast('info', text);
  const toasts = [...document.querySelectorAll('#toasts .toast')];
  const shown = toasts.at(-1);
  await Promise.all(toasts.flatMap((el) => el.getAnimations()).map((a) => a.finished));
  if (!banner.isConnected) out.push('the banner left before the toast was measured');
  const first = rect(toasts[0]);
  if (Math.round(first.top) !== 80) out.push(`the first toast stands ${first.top} px from the top, not 80`);
  const width = Math.min(380, innerWidth - 32);
  for (const el of toasts) {
    const r = rect(el);
    if (Math.round(innerWidth - r.right) !== 16) out.push(`a toast ends ${innerWidth - r.right} px from the right, not 16`);
    if (Math.round(r.width) !== width) out.push(`a toast is ${r.width} px wide, not ${width}`);
  }
  const r = rect(shown);
  if (!shown.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2))) out.push('something stands over the toast');
  return out;
}

for (const [lang] of LANGUAGES) {
  test(`${lang} at 1280×800: the last tiles scroll clear of the keep-or-revert banner, and toasts stand at the top right`, { skip, timeout: 60000 }, async () => {
    const machine = stub_machine();
    await with_app({ locale: lang, viewport: { width: 1280, height: 800 }, prepare: (context) => install_stub(context, machine) }, async (app) => {
      const main = await app.main();
      await main.click('.disp[data-display="2"]');
      await main.waitForSelector('.monitor-view[data-display="2"] .monitor-page .tool-tabs');
      await switch_size(main, machine);
      const module = await main.evaluate(() => performance.getEntriesByType('resource')
        .map((e) => new URL(e.name).pathname).find((p) => /^\/assets\/toast-[0-9a-f]{8}\.js$/.test(p)));
      assert.ok(module, 'the page loaded its toast module');
      assert.deepEqual(await main.evaluate(look, { module, text: longest_toast(lang) }), []);
    });
  });
}
