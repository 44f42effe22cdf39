// Contrast in every theme family, light, dark and OLED: the system page's core
// cell texts on every fill from 0 to 100 %, and the quick panel's marked
// Theme segment.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { have_exe } from './harness.mjs';
import { with_app, open_system } from './system_support.mjs';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';

// Installed in a frame as window.__contrast: colours as painted (a
// translucent colour laid over what is behind it), WCAG contrast ratios, and
// the theme ids the style sheets define. Transitions are switched off so that
// a colour read right after a theme change is the new theme's.
function contrast_kit() {
  const style = document.createElement('style');
  style.textContent = '*, *::before, *::after { transition: none !important; animation: none !important; }';
  document.head.append(style);
  const ctx = document.createElement('canvas').getContext('2d', { willReadFrequently: true });
  const rgba = (css) => {
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillStyle = '#000';
    ctx.fillStyle = css;
    ctx.fillRect(0, 0, 1, 1);
    const d = ctx.getImageData(0, 0, 1, 1).data;
    return [d[0], d[1], d[2], d[3] / 255];
  };
  const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3])).concat(1);
  // The colour an element's own background shows, with everything behind it.
  const backdrop = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] === 1) break;
    }
    return layers.reduceRight((below, c) => over(c, below), [255, 255, 255, 1]);
  };
  const lum = (c) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const themes = () => {
    const ids = new Set();
    for (const sheet of document.styleSheets) {
      for (const rule of sheet.cssRules) {
        for (const m of (rule.selectorText || '').matchAll(/\[data-theme="((?:light|dark|oled)-[a-z]+)"\]/g)) ids.add(m[1]);
      }
    }
    return [...ids].sort();
  };
  return { rgba, over, backdrop, ratio, themes };
}

const install = (frame) => frame.evaluate(`window.__contrast = (${contrast_kit.toString()})()`);

test('core cell labels and loads: at least 4.5:1 on every fill in every theme', { skip, timeout: 90000 }, async () => {
  await with_app({}, async (app) => {
    const main = await open_system(app);
    await install(main);
    const found = await main.evaluate(() => {
      const { rgba, over, backdrop, ratio, themes } = window.__contrast;
      const loads = [0, 10, 20, 30, 40, 50, 60, 69, 70, 80, 90, 100];
      const out = { themes: themes(), cells: 0, kinds: new Set(), low: [] };
      for (const id of out.themes) {
        document.documentElement.dataset.theme = id;
        for (const cell of document.querySelectorAll('.core-cell')) {
          out.cells += 1;
          const box = cell.getBoundingClientRect();
          const empty = backdrop(cell);
          for (const load of loads) {
            cell.style.setProperty('--load', String(load));
            cell.classList.toggle('busy', load >= 70);
            const fill = over(rgba(getComputedStyle(cell, '::before').backgroundColor), empty);
            const fill_top = box.bottom - (box.height * load) / 100;
            for (const span of cell.querySelectorAll('span')) {
              const text = span.getBoundingClientRect();
              const ink = rgba(getComputedStyle(span).color);
              const under = [];
              if (text.top < fill_top) under.push(['empty', empty]);
              if (text.bottom > fill_top) under.push([load >= 70 ? 'busy' : 'fill', fill]);
              for (const [kind, bg] of under) {
                out.kinds.add(kind);
                const r = ratio(over(ink, bg), bg);
                if (r < 4.5) out.low.push(`${id} ${span.textContent} at ${load} % on ${kind}: ${r.toFixed(2)}`);
              }
            }
          }
        }
      }
      return { ...out, kinds: [...out.kinds].sort() };
    });
    assert.ok(found.themes.length >= 30, `themes: ${found.themes}`);
    for (const mode of ['light', 'dark', 'oled']) assert.ok(found.themes.some((id) => id.startsWith(`${mode}-`)), mode);
    assert.ok(found.cells > 0);
    assert.deepEqual(found.kinds, ['busy', 'empty', 'fill'], 'every text was seen on the empty cell, a fill and a busy fill');
    assert.deepEqual([...new Set(found.low)].slice(0, 20), []);
  });
});

test('quick panel: the marked Theme segment stands out 3:1 and its text reads 4.5:1 in every theme', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    await app.main();
    await app.page.click('.tray-item[data-tray="main"]');
    await app.page.waitForSelector('.frame[data-window="quick"]:not(.hidden)');
    const quick = app.page.frame({ name: 'quick' });
    await quick.waitForSelector('.quick-seg button.active');
    await install(quick);
    const found = await quick.evaluate(() => {
      const { rgba, over, backdrop, ratio, themes } = window.__contrast;
      const out = { themes: themes(), low: [] };
      for (const id of out.themes) {
        document.documentElement.dataset.theme = id;
        const marked = document.querySelector('.quick-seg button.active');
        const track = backdrop(marked.parentElement);
        const fill = backdrop(marked);
        const style = getComputedStyle(marked);
        const rim = over(rgba(style.outlineColor), fill);
        const checks = [
          ['rim on the track', style.outlineStyle === 'none' ? 1 : ratio(rim, track), 3],
          ['rim on its segment', style.outlineStyle === 'none' ? 1 : ratio(rim, fill), 3],
          ['text on its segment', ratio(over(rgba(style.color), fill), fill), 4.5],
        ];
        for (const [what, r, least] of checks) if (r < least) out.low.push(`${id} ${what}: ${r.toFixed(2)}`);
      }
      return out;
    });
    for (const mode of ['light', 'dark', 'oled']) assert.ok(found.themes.some((id) => id.startsWith(`${mode}-`)), mode);
    assert.deepEqual(found.low, []);
  });
});
