// The settings pages and the tool tabs in every language at 1280×800:
// nothing cut off (every select shows its chosen option whole, long preview
// lines wrap), and no Russian text left outside Russian.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { have_exe, visible_texts, cut_selects } from './harness.mjs';
import { with_app, open_settings, open_tool, ok } from './settings_support.mjs';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';
const CYRILLIC = /[\u0400-\u04FF]/;

// Texts and labels of the content area that are still Russian.
async function russian_left(main) {
  const texts = await visible_texts(main, '.sidebar, #toasts');
  const labels = await main.$$eval('.content [title], .content [aria-label], .content [placeholder]', (els) =>
    els.filter((e) => e.checkVisibility()).flatMap((e) => ['title', 'aria-label', 'placeholder'].map((a) => e.getAttribute(a)).filter(Boolean)),
  );
  // The language selector names each language in its own language.
  const options = await main.$$eval('.content select option', (els) => els.map((e) => e.textContent).filter((s) => s !== 'Русский'));
  return [...texts, ...labels, ...options].filter((s) => CYRILLIC.test(s));
}

// Controls and texts whose content does not fit their box, or that stick
// out of their card, or a page wider than the window.
async function cut_off(main) {
  return main.evaluate(() => {
    const out = [];
    const content = document.querySelector('.content');
    if (content.scrollWidth > content.clientWidth + 1) out.push(`page ${content.scrollWidth} > ${content.clientWidth}`);
    for (const card of document.querySelectorAll('.content .card')) {
      const box = card.getBoundingClientRect();
      for (const el of card.querySelectorAll('button, select, input, textarea, strong, small, h3, h4, p, pre, .badge, .look-chip small')) {
        if (!el.checkVisibility()) continue;
        const r = el.getBoundingClientRect();
        const label = `${el.tagName.toLowerCase()} "${(el.textContent || el.value || '').trim().slice(0, 40)}"`;
        if (r.right > box.right + 1 || r.left < box.left - 1) out.push(`${label} sticks out of its card`);
        if (getComputedStyle(el).display !== 'inline' && el.tagName !== 'SELECT' && el.scrollWidth > el.clientWidth + 1) out.push(`${label} does not fit`);
        if (el.tagName === 'TEXTAREA' && el.scrollHeight > el.clientHeight + 1) out.push(`${label} needs scrolling`);
      }
    }
    return out;
  });
}

for (const lang of ['en', 'de', 'ja', 'fr', 'es', 'pt', 'zh', 'ko', 'ru']) {
  test(`${lang}: settings pages and tool tabs ${lang === 'ru' ? '' : 'fully translated and '}uncut at 1280×800`, { skip, timeout: 120000 }, async () => {
    await with_app({ locale: 'en-US', viewport: { width: 1280, height: 800 } }, async (app) => {
      let main = await app.main();
      await main.evaluate((l) => localStorage.setItem('qh-lang', l), lang);
      await app.page.reload();
      main = await app.main();
      await main.waitForFunction((l) => document.documentElement.lang === l, lang);
      await ok(app, 'keys_set', { settings: { ...(await ok(app, 'keys_status')).settings, osd: 'native' } });

      const problems = [];
      for (const [tab, name] of [[0, 'General'], [1, 'Keys'], [3, 'HiDPI tools'], [4, 'About']]) {
        main = await open_settings(app, tab);
        await main.waitForSelector('.lazy-slot', { state: 'detached' });
        await app.page.waitForTimeout(300);
        if (lang !== 'ru') for (const s of await russian_left(main)) problems.push(`${name}: Russian "${s}"`);
        for (const s of await cut_off(main)) problems.push(`${name}: ${s}`);
        problems.push(...(await cut_selects(main, name)));
      }
      for (const [icon, name] of [['layers', 'Profiles'], ['palette', 'Colour'], ['clock', 'Auto brightness'], ['moon', 'Warm light']]) {
        main = await open_tool(app, 2, icon);
        await app.page.waitForTimeout(300);
        if (lang !== 'ru') for (const s of await russian_left(main)) problems.push(`${name}: Russian "${s}"`);
        for (const s of await cut_off(main)) problems.push(`${name}: ${s}`);
        problems.push(...(await cut_selects(main, name)));
      }
      assert.deepEqual(problems, []);
    });
  });
}
