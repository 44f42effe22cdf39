// Toasts and the keep-or-revert banner show over the bottom of a window;
// while they do, the window's last content can be scrolled clear of them.
// In each of the nine languages at 1280×800, with its two longest toasts:
// the main window's monitor page with the "All modes" tiles open and a mode
// switch waiting to be kept, and the quick panel, whose window grows by the
// toasts' room.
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

// The language's two longest toast texts.
function longest_toasts(lang) {
  return TOAST_KEYS.map((key) => fill(lookup(lang, key), SAMPLE)).sort((a, b) => b.length - a.length).slice(0, 2);
}

// In a page whose toasts have just been drawn: scrolls `scroller` to its
// end and returns what overlaps there: the last content (of each selector in
// `lasts`, the elements that end lowest) under a toast or the banner, a
// toast over the banner, or one outside the window.
function measure(texts, scroller, lasts) {
  const box = document.querySelector(scroller);
  box.scrollTop = box.scrollHeight;
  const rect = (el) => el.getBoundingClientRect();
  const toasts = [...document.querySelectorAll('#toasts .toast')].map(rect);
  const banner = document.querySelector('.confirm');
  const over = [...toasts, ...(banner ? [rect(banner)] : [])];
  const out = [];
  if (toasts.length < texts.length) out.push(`${toasts.length} toasts shown, not ${texts.length}`);
  for (const last of lasts) {
    const els = [...document.querySelectorAll(last)];
    if (!els.length) out.push(`no ${last}`);
    const end = Math.max(...els.map((el) => rect(el).bottom));
    for (const el of els.filter((e) => rect(e).bottom >= end - 1)) {
      const r = rect(el);
      for (const o of over) {
        if (r.bottom > o.top + 0.5 && r.top < o.bottom && r.right > o.left && r.left < o.right) {
          out.push(`${last} "${el.textContent.slice(0, 30)}" ends at ${r.bottom}, under an overlay from ${o.top} to ${o.bottom}`);
        }
      }
    }
  }
  for (const t of toasts) {
    if (banner && t.bottom > rect(banner).top + 0.5) out.push(`a toast ends at ${t.bottom}, over the banner from ${rect(banner).top}`);
    if (t.left < 0 || t.right > innerWidth || t.bottom > innerHeight) out.push(`a toast lies outside the window: ${JSON.stringify(t)}`);
  }
  return out;
}

// Shows `texts` as toasts in the frame's page through the page's own toast
// module (served under a name with its content's hash), from a script of the
// page's origin (served here), which measures as soon as they have slid
// in: toasts leave after 4 s.
let served = 0;
async function overlaps(app, frame, texts, scroller, lasts) {
  const module = await frame.evaluate(() => performance.getEntriesByType('resource')
    .map((e) => new URL(e.name).pathname).find((p) => /^\/assets\/toast-[0-9a-f]{8}\.js$/.test(p)));
  assert.ok(module, 'the page loaded its toast module');
  const path = `/__test/toasts-${++served}.js`;
  const body = `import { toast } from '${module}';
for (const text of ${JSON.stringify(texts)}) toast('info', text);
await Promise.all([...document.querySelectorAll('#toasts .toast')].flatMap((el) => el.getAnimations()).map((a) => a.finished));
await new Promise((r) => requestAnimationFrame(r));
window.toast_room = (${measure})(${JSON.stringify(texts)}, ${JSON.stringify(scroller)}, ${JSON.stringify(lasts)});
`;
  await app.context.route(`**${path}`, (route) => route.fulfill({ contentType: 'text/javascript', body }));
  await frame.addScriptTag({ url: path, type: 'module' });
  return (await frame.waitForFunction(() => window.toast_room)).jsonValue();
}

for (const [lang] of LANGUAGES) {
  test(`${lang} at 1280×800: the last content scrolls clear of the toasts and the keep-or-revert banner`, { skip, timeout: 60000 }, async () => {
    const machine = stub_machine();
    await with_app({ locale: lang, viewport: { width: 1280, height: 800 }, prepare: (context) => install_stub(context, machine) }, async (app) => {
      const texts = longest_toasts(lang);
      const main = await app.main();
      await main.click('.disp[data-display="2"]');
      await main.waitForSelector('.monitor-view[data-display="2"] .monitor-page .tool-tabs');
      await switch_size(main, machine);
      const problems = (await overlaps(app, main, texts, '.main', ['.size'])).map((p) => `main window: ${p}`);

      await app.page.click('.tray-item[data-tray="main"]');
      await app.page.waitForSelector('.frame[data-window="quick"]:not(.hidden)');
      const quick = app.page.frame({ name: 'quick' });
      await quick.waitForSelector('.quick .quick-foot');
      problems.push(...(await overlaps(app, quick, texts, 'html', ['.quick-foot'])).map((p) => `quick panel: ${p}`));
      assert.deepEqual(problems, []);
      // The quick window follows its panel's height, the toasts' room
      // included, while they show.
      await app.page.waitForFunction(() => {
        const frame = document.querySelector('.frame[data-window="quick"]');
        const doc = frame.querySelector('iframe').contentDocument;
        const panel = doc.querySelector('.quick').getBoundingClientRect().height;
        return doc.querySelector('#toasts .toast') && Math.round(frame.getBoundingClientRect().height) === Math.min(832, Math.ceil(panel));
      }, null, { polling: 'raf', timeout: 3000 });
    });
  });
}
