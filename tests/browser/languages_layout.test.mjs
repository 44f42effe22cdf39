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

// The 1080p monitor's sizes as its page shows them: the slider's tick labels
// (all, and those drawn), and per size tile of all modes its height, how
// many lines its subtitle takes, and the top of its row.
function sizes_shown() {
  const labels = [...document.querySelectorAll('.size-card .tick-labels > span')];
  return {
    labels: labels.map((l) => l.textContent),
    drawn: labels.filter((l) => l.style.visibility !== 'hidden').map((l) => l.textContent),
    tiles: [...document.querySelectorAll('.size-grid .size')].map((tile) => {
      const small = tile.querySelector('.size-main small');
      return {
        text: small.textContent,
        top: Math.round(tile.getBoundingClientRect().top),
        height: Math.round(tile.getBoundingClientRect().height),
        lines: Math.round(small.getBoundingClientRect().height / parseFloat(getComputedStyle(small).lineHeight)),
        // Nothing of the subtitle outside its tile.
        // nor of the tile outside its place in the grid (its star included).
        inside: small.getBoundingClientRect().right <= tile.getBoundingClientRect().right + 0.5 &&
          small.scrollWidth <= small.clientWidth + 0.5 && tile.scrollWidth <= tile.clientWidth + 0.5,
      };
    }),
  };
}

test('the 1080p monitor in every language at 1280×800: tick labels tell its sizes apart, each size tile\'s subtitle is whole inside it and the tiles of a row are equally tall', { skip, timeout: 120000 }, async (t) => {
  await with_app({ viewport: { width: 1280, height: 800 } }, async (app) => {
    const main = await app.main();
    if (!(await displays_or_skip(t, app))) return;
    const problems = [];
    // English last: the program starts in it, and each language is waited
    // for as the page's own once the page has loaded again.
    const langs = [...LANGUAGES.map(([code]) => code).filter((c) => c !== 'en'), 'en'];
    for (const lang of langs) {
      // Chosen in another window: the main window hears it and loads again.
      await app.page.evaluate((code) => localStorage.setItem('qh-lang', code), lang);
      await main.waitForFunction((code) => document.documentElement.lang === code && document.querySelector('.sidebar .side-brand'), lang);
      await main.click('.sidebar .disp[data-display="3"]');
      await main.waitForSelector('.monitor-view[data-display="3"] .size-card .tick-labels > span');
      await main.click('.tool-tabs button >> nth=0');
      await main.click('.all-modes[aria-expanded="false"]');
      await main.waitForSelector('.size-grid .size');
      const shown = await main.evaluate(sizes_shown);
      if (new Set(shown.labels).size !== shown.labels.length) problems.push(`${lang}: tick labels ${JSON.stringify(shown.labels)}`);
      if (new Set(shown.drawn).size !== shown.drawn.length) problems.push(`${lang}: tick labels drawn ${JSON.stringify(shown.drawn)}`);
      // A subtitle wraps only where the native mark begins.
      for (const tile of shown.tiles) {
        if (!tile.inside || tile.lines > (tile.text.includes(' · ') ? 2 : 1)) problems.push(`${lang}: "${tile.text}" takes ${tile.lines} lines, inside ${tile.inside}`);
      }
      if (!shown.tiles.some((tile) => /^1920×1080px · /.test(tile.text))) problems.push(`${lang}: no native mark in ${JSON.stringify(shown.tiles.map((tile) => tile.text))}`);
      // The tiles of one row are equally tall.
      for (const top of new Set(shown.tiles.map((tile) => tile.top))) {
        const row = shown.tiles.filter((tile) => Math.abs(tile.top - top) <= 1);
        if (new Set(row.map((tile) => tile.height)).size !== 1) problems.push(`${lang}: a row of tiles ${JSON.stringify(row)}`);
      }
      if (shown.tiles.length !== 7) problems.push(`${lang}: ${shown.tiles.length} tiles`);
    }
    assert.deepEqual(problems, []);
  });
});
