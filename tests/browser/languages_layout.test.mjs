// The monitor pages and the quick panel in each of the nine languages at
// 1280×800: no text is cut or pushed out of its box, no heading wraps, every
// select shows its chosen option whole, and the contrast row keeps its room
// when its answer (or its failure) comes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { with_app, have_exe, displays_or_skip, cut_selects } from './harness.mjs';
import { LANGUAGES } from '../../frontend/assets/i18n.js';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';

// What is cut or sticks out in a frame. Texts that end in an ellipsis on
// purpose (long monitor names) and scrolling boxes are left alone.
function cut_or_out(frame, where) {
  return frame.evaluate((where) => {
    const out = [];
    const width = document.documentElement.clientWidth;
    for (const el of document.querySelectorAll('button, h1, h2, h3, h4, .badge, .slider-label, .setting-text strong, .card-head, .row, .tick-label, .confirm')) {
      if (!el.checkVisibility()) continue;
      const box = el.getBoundingClientRect();
      const style = getComputedStyle(el);
      const text = el.textContent.trim().slice(0, 40);
      if (el.scrollWidth > el.clientWidth + 1 && style.overflowX !== 'auto' && style.textOverflow !== 'ellipsis') out.push(`${where}: "${text}" is cut`);
      if (box.right > width + 1) out.push(`${where}: "${text}" leaves the window`);
      if (/^H[1-4]$/.test(el.tagName)) {
        const lines = box.height / parseFloat(style.lineHeight);
        if (lines > 1.5) out.push(`${where}: heading "${text}" wraps`);
      }
      const parent = el.parentElement;
      if (el.tagName === 'BUTTON' && parent && getComputedStyle(parent).overflowX === 'visible' && box.right > parent.getBoundingClientRect().right + 1) {
        out.push(`${where}: button "${text}" sticks out`);
      }
    }
    return out;
  }, where);
}

// The contrast row's height and how far below it the next row starts;
// measured from the row itself, so a note above it does not count.
function contrast_room(frame) {
  return frame.evaluate(() => {
    const rows = [...document.querySelectorAll('.hero .slider-row')];
    const row = rows[1];
    if (!row || row.hidden) return null;
    const box = row.getBoundingClientRect();
    return { height: Math.round(box.height), next: Math.round(row.nextElementSibling.getBoundingClientRect().top - box.top) };
  });
}

for (const [lang] of LANGUAGES) {
  test(`${lang} at 1280×800: monitor pages and quick panel fit`, { skip, timeout: 60000 }, async (t) => {
    await with_app({ locale: lang, viewport: { width: 1280, height: 800 } }, async (app) => {
      const main = await app.main();
      const list = await displays_or_skip(t, app);
      if (!list) return;
      const problems = [];
      for (const d of list) {
        await main.click(`.sidebar .disp[data-display="${d.id}"]`);
        await main.waitForSelector(`.sidebar .disp.active[data-display="${d.id}"]`);
        await main.waitForSelector(`.monitor-view[data-display="${d.id}"] .hero .slider-row`);
        const awaited = await contrast_room(main);
        // Answered: a reading, or a note saying why there is none (a quiet
        // row stays hidden).
        await main.waitForFunction(() =>
          [...document.querySelectorAll('.hero .slider-row')].every((r) => r.hidden || !r.classList.contains('pending') || r.querySelector('.slider-note').textContent));
        const answered = await contrast_room(main);
        if (JSON.stringify(awaited) !== JSON.stringify(answered)) {
          problems.push(`monitor ${d.id}: the contrast row moved what follows from ${JSON.stringify(awaited)} to ${JSON.stringify(answered)}`);
        }
        await main.waitForSelector('.monitor-page .tool-panel > :not(.lazy-slot)');
        await main.waitForFunction(() => !document.querySelector('.monitor-page .lazy-slot'));
        problems.push(...(await cut_or_out(main, `monitor ${d.id}`)));
        problems.push(...(await cut_selects(main, `monitor ${d.id}`)));
      }
      await app.page.click('.tray-item[data-tray="main"]');
      await app.page.waitForSelector('.frame[data-window="quick"]:not(.hidden)');
      const quick = app.page.frame({ name: 'quick' });
      await quick.waitForSelector('.quick .quick-foot');
      problems.push(...(await cut_or_out(quick, 'quick panel')));
      problems.push(...(await cut_selects(quick, 'quick panel')));
      assert.deepEqual([...new Set(problems)], []);
    });
  });
}
