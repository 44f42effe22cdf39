// A new user's tour, once per language at 1280×800: the menu-bar item and
// its menu, every monitor page with each tool tab, the keep-or-revert
// banner after a mode change, the five settings pages (the theme editor's
// two tabs included), the system page with its cooling card and the folded
// statistics opened, the quick panel and the minimal indicator. Everywhere
// it collects what would trip the user up: script and console errors, text
// cut off or sticking out of its box, a page wider than its window, text
// left in Russian or English, controls without a name, empty cards.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start, have_exe } from './harness.mjs';
import { ok, until, SETTINGS_VIEWS } from './settings_support.mjs';
import { DICTS, LANGUAGES } from '../../frontend/assets/i18n.js';
import { FAMILIES, THEME_IDS, theme_name } from '../../frontend/assets/theme-data.js';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';
const VIEWPORT = { width: 1280, height: 800 };

// Names of products, makers, connectors and system features, units: the
// same in every language, not left-over English.
const SAME_EVERYWHERE = [
  'Tessaron', 'Mac', 'macOS', 'Apple', 'Dock', 'Night', 'Shift', 'Option', 'True', 'Tone', 'DDC', 'HiDPI', 'OLED', 'sRGB',
  'RGB', 'CPU', 'GPU', 'SSD', 'SMC', 'API', 'RPM', 'USB-C', 'HDMI', 'DisplayPort', 'Hz', 'GB', 'px', 'rpm', 'mAh', 'W', 'min', 'TMT', 'root',
  'plist', 'bak',
  // The system interfaces the About page lists.
  'CGS', 'CoreDisplay', 'IORegistry', 'IOAVService', 'CGVirtualDisplay',
  // The languages by their own names, and the themes' names.
  ...LANGUAGES.map(([, name]) => name), ...THEME_IDS.map(theme_name), ...FAMILIES.map((f) => f.label),
];
// Words of a language that happen to be an English text of another key.
const SAME_IN = {
  // Terms the Russian source texts keep in English.
  ru: ['Black', 'rainbow', 'override'],
  de: ['Profile'],
  pt: ['Cores'],
};
// What the machine names (processes, sensors) or writes (the override
// file) is shown as it is, and so are colour codes and the command the
// user may type in the Terminal.
const MACHINE_TEXT = '.proc, .sensor span:first-child, pre';
const AS_IS = [/#[0-9a-f]{3,8}\b/gi, /tccutil reset \w+ [\w.]+/g];

// Plainly English: words no other of the languages uses.
const ENGLISH_WORD = /(?<!\p{L})(the|and|with|your|you|this|that|will|from|when|which|are|is|of|to|into|please|click|press|show|hide|open|close|settings|display|displays|brightness|enabled|disabled|unavailable|failed|loading)(?!\p{L})/iu;
const CYRILLIC = /[\u0400-\u04FF]/;

// The English dictionary's texts that another language words differently,
// as patterns (a placeholder stands for any text).
function english_texts(lang) {
  const exact = new Set();
  const patterns = [];
  for (const [key, en] of Object.entries(DICTS.en)) {
    if (DICTS[lang][key] === en || lang === 'ru' && key === en) continue;
    if (!/[A-Za-z]{2}/.test(en)) continue;
    if (/\{\w+\}/.test(en)) {
      const parts = en.split(/\{\w+\}/).map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
      if (parts.join('').replace(/\W/g, '').length >= 4) patterns.push(new RegExp(`^${parts.join('.+')}$`));
    } else {
      exact.add(en);
    }
  }
  return (s) => exact.has(s) || patterns.some((p) => p.test(s));
}

// Everything a visitor meets in a frame (or below `scope` in it): visible
// texts, names given in attributes, the options of the selects, and the
// layout and naming faults found on the way.
function survey(frame, scope) {
  return frame.evaluate(([scope, machine_text]) => {
    const base = scope ? document.querySelector(scope) : document.body;
    if (!base) return { texts: [], faults: [`nothing matches ${scope}`] };
    const texts = [];
    const faults = [];
    const contrast_candidates = [];
    const seen = (el) => el.checkVisibility({ visibilityProperty: true, opacityProperty: true });
    const label = (el) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : ''} “${(el.textContent || el.value || '').trim().replace(/\s+/g, ' ').slice(0, 50)}”`;

    // The window: no sideways scrolling.
    const doc = document.documentElement;
    if (!scope && doc.scrollWidth > doc.clientWidth + 1) faults.push(`the page is ${doc.scrollWidth}px wide in a ${doc.clientWidth}px window`);
    for (const sc of base.querySelectorAll('.content, .main, .quick')) {
      if (seen(sc) && getComputedStyle(sc).overflowX !== 'visible' && sc.scrollWidth > sc.clientWidth + 1) faults.push(`${label(sc)} scrolls sideways (${sc.scrollWidth} > ${sc.clientWidth})`);
    }

    // Texts, and whether each fits the box it is drawn in.
    const BOX = 'button, select, .badge, .card, .quick-card, .confirm, .tray-menu, [role="tab"], .toast, .chip, .mode-preset, .size, .core-cell, .sys-tile, .hud, summary';
    const walker = document.createTreeWalker(base, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.data.trim();
      const el = n.parentElement;
      if (!text || !el || el.closest('script, style, option') || !seen(el)) continue;
      if (!el.closest(machine_text)) texts.push(text);
      contrast_candidates.push(el);
      const range = document.createRange();
      range.selectNodeContents(n);
      const r = range.getBoundingClientRect();
      if (r.width === 0) continue;
      if (r.right > doc.clientWidth + 1 || r.left < -1) faults.push(`${label(el)} leaves the window`);
      // Within a box; a scrolling or clipping box between them holds the
      // text itself (a clipped one is looked at below).
      const box = el.closest(BOX);
      let clipped_inside = false;
      for (let a = el; box && a && a !== box; a = a.parentElement) if (getComputedStyle(a).overflowX !== 'visible') clipped_inside = true;
      if (box && !clipped_inside) {
        const b = box.getBoundingClientRect();
        if (r.right > b.right + 1 || r.left < b.left - 1) faults.push(`${label(el)} sticks out of ${label(box).split(' ')[0]}`);
        if (box.matches('button, .badge, [role="tab"]') && (r.bottom > b.bottom + 2 || r.top < b.top - 2)) faults.push(`${label(el)} sticks out of ${label(box).split(' ')[0]} below or above`);
      }
      // Hidden overflow with more text than room: cut (an ellipsis counts).
      for (let a = el; a && a !== base.parentElement; a = a.parentElement) {
        const st = getComputedStyle(a);
        if (st.overflowX === 'visible' && st.textOverflow !== 'ellipsis') continue;
        if (st.overflowX === 'auto' || st.overflowX === 'scroll') break;
        if (a.scrollWidth > a.clientWidth + 1) faults.push(`${label(a)} is cut (${a.scrollWidth} > ${a.clientWidth})`);
        if (st.overflowY === 'hidden' && a.scrollHeight > a.clientHeight + 2 && a.clientHeight > 0) faults.push(`${label(a)} is cut below (${a.scrollHeight} > ${a.clientHeight})`);
        break;
      }
    }

    // Text stands out from what lies under it (disabled controls aside):
    // a contrast of 3 : 1 at least, the bar for large text.
    // Any CSS colour (rgb(), color(srgb …), oklch() …) as [r, g, b, a],
    // through a one-pixel canvas.
    const pixel = document.createElement('canvas').getContext('2d', { willReadFrequently: true });
    const rgba = (c) => {
      pixel.clearRect(0, 0, 1, 1);
      pixel.fillStyle = c;
      pixel.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = pixel.getImageData(0, 0, 1, 1).data;
      return [r, g, b, a / 255];
    };
    const lum = ([r, g, b]) => {
      const ch = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
    };
    const over = ([r, g, b, a], [R, G, B]) => [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a)];
    const contrast_seen = new Set();
    // The colour under an element: its own and its ancestors' backgrounds
    // laid one over the other down to the first opaque one; null over an
    // image, a gradient or a see-through window.
    const under = (el) => {
      const layers = [];
      for (let a = el; a; a = a.parentElement) {
        const st = getComputedStyle(a);
        if (st.backgroundImage !== 'none') return null;
        const bg = rgba(st.backgroundColor);
        if (bg[3] >= 1) return layers.reduceRight((below, layer) => over(layer, below), bg.slice(0, 3));
        if (bg[3] > 0) layers.push(bg);
      }
      return null;
    };
    for (const el of contrast_candidates) {
      // Disabled controls and dimmed ("off") sections are faint on purpose.
      if (contrast_seen.has(el) || el.closest(':disabled, [aria-disabled="true"], .off')) continue;
      contrast_seen.add(el);
      const bg = under(el);
      if (!bg) continue;
      let alpha = 1;
      for (let a = el; a; a = a.parentElement) alpha *= Number(getComputedStyle(a).opacity);
      const fg = rgba(getComputedStyle(el).color);
      fg[3] *= alpha;
      const [l1, l2] = [lum(over(fg, bg)), lum(bg)].sort((x, y) => y - x);
      const ratio = (l1 + 0.05) / (l2 + 0.05);
      if (ratio < 3) faults.push(`${label(el)} is hard to read (contrast ${ratio.toFixed(2)})`);
    }

    // A box drawn in a colour of its own keeps its content off its edges.
    for (const box of base.querySelectorAll('div, section, details')) {
      if (!seen(box) || box.getBoundingClientRect().width < 120 || !box.innerText.trim()) continue;
      const st = getComputedStyle(box);
      const own = rgba(st.backgroundColor);
      const below = box.parentElement && under(box.parentElement);
      if (own[3] < 1 || !below || own.slice(0, 3).every((v, i) => Math.abs(v - below[i]) < 2)) continue;
      if (parseFloat(st.paddingLeft) < 2 && parseFloat(st.paddingRight) < 2) faults.push(`${label(box)} has its content on its edges`);
    }

    // Tab bars and button groups stay on one row; every control is big
    // enough to hit.
    for (const seg of base.querySelectorAll('.segmented-control')) {
      if (!seen(seg)) continue;
      const rows = new Set(Array.from(seg.children).filter(seen).map((c) => Math.round(c.getBoundingClientRect().top)));
      if (rows.size > 1) faults.push(`${label(seg)} wraps onto ${rows.size} rows`);
    }
    for (const el of base.querySelectorAll('button, select, input:not([type="hidden"], [type="checkbox"], [type="radio"]), [role="tab"]')) {
      if (!seen(el)) continue;
      const r = el.getBoundingClientRect();
      if (r.width < 16 || r.height < 16) faults.push(`${label(el)} is too small to hit (${Math.round(r.width)}×${Math.round(r.height)})`);
    }

    // A reading or a badge reads as one piece: never broken over lines.
    for (const el of base.querySelectorAll('.val, .badge')) {
      if (!seen(el) || !el.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(el);
      const lines = new Set(Array.from(range.getClientRects(), (r) => Math.round(r.bottom)));
      if (lines.size > 1) faults.push(`${label(el)} breaks over ${lines.size} lines`);
    }

    // Names in attributes, and the choices of the selects.
    for (const el of base.querySelectorAll('[title], [aria-label], [placeholder]')) {
      if (el.closest(machine_text)) continue;
      if (!seen(el) && !(el.tagName === 'INPUT' && seen(el.parentElement))) continue;
      for (const a of ['title', 'aria-label', 'placeholder']) {
        const v = el.getAttribute(a)?.trim();
        if (v) texts.push(v);
      }
    }
    for (const sel of base.querySelectorAll('select')) if (seen(sel)) for (const o of sel.options) texts.push(o.textContent.trim());

    // Every control has a name a screen reader can say.
    const CONTROLS = 'button, select, textarea, input:not([type="hidden"]), [role="tab"], [role="button"], [role="switch"], [role="slider"], a[href], summary';
    for (const el of base.querySelectorAll(CONTROLS)) {
      if (!seen(el) && !(el.tagName === 'INPUT' && el.parentElement && seen(el.parentElement))) continue;
      const by = (el.getAttribute('aria-labelledby') || '').split(/\s+/).map((id) => id && document.getElementById(id)?.textContent).join('');
      const from_labels = Array.from(el.labels || [], (l) => l.textContent).join('');
      const own = ['BUTTON', 'SUMMARY', 'A'].includes(el.tagName) || el.getAttribute('role') === 'tab' ? el.textContent : '';
      const name = [el.getAttribute('aria-label'), by, from_labels, own, el.getAttribute('title'), el.getAttribute('placeholder'), el.getAttribute('alt')]
        .filter(Boolean).join('').trim();
      if (!name) faults.push(`${label(el)}${el.type ? `[${el.type}]` : ''} in ${label(el.closest('.setting, .card-head, .row, .quick-card, .card') || el.parentElement).slice(0, 90)} has no name`);
    }

    // Cards and views with nothing in them.
    for (const card of base.querySelectorAll('.card, .quick-card, .tool-panel, .content, .settings-page')) {
      if (!seen(card)) continue;
      const filled = card.innerText.trim() || card.querySelector('input, select, canvas, img, svg:not(.icon)');
      if (!filled) faults.push(`${label(card).split(' ')[0]} is empty`);
    }
    return { texts, faults };
  }, [scope, MACHINE_TEXT]);
}

// The tour's record of problems for one language.
function recorder(lang) {
  const problems = [];
  const english = english_texts(lang);
  const same = new Set([...SAME_EVERYWHERE, ...(SAME_IN[lang] || [])]);
  // Latin words outside the allowed ones, for the languages that write
  // without the Latin alphabet.
  const latin_words = (s) => (s.match(/[A-Za-z][A-Za-z'’]*(?:-[A-Za-z]+)*/g) || []).filter((w) => !same.has(w));
  const foreign = (s) => {
    if (lang !== 'ru' && CYRILLIC.test(s) && s !== 'Русский') return 'Russian';
    // Numbers, and file paths the machine gives.
    if (lang === 'en' || same.has(s) || /^[\d\s.,:;%°+×x/·–—()-]*$/.test(s) || /^[/~]\S+$/.test(s)) return null;
    if (english(s)) return 'English';
    if (ENGLISH_WORD.test(s) && !(lang === 'fr' && /\bon\b/.test(s))) return 'English';
    if (['ja', 'ko', 'zh', 'ru'].includes(lang) && latin_words(s).some((w) => w.length >= 3)) return 'English';
    return null;
  };
  return {
    problems,
    async look(where, frame, scope = null, { data = [] } = {}) {
      const { texts, faults } = await survey(frame, scope);
      for (const f of faults) problems.push(`${where}: ${f}`);
      const as_is = [...AS_IS, ...data.filter(Boolean).sort((a, b) => b.length - a.length)];
      for (const s of new Set(texts)) {
        const rest = as_is.reduce((left, d) => left.replaceAll(d, ' '), s).trim();
        const kind = rest && foreign(rest);
        if (kind) problems.push(`${where}: ${kind} “${s}”`);
      }
    },
  };
}

// Opens the main window's view behind the sidebar's button at `nav`.
async function open_nav(main, nav) {
  await main.click(`.sidebar .nav-item:has(.icon--${nav})`);
}

// The view built and placed (a change of mode reads the displays again and
// builds the view anew after its banner shows), its slots filled and its
// fading in over: text still fading in is faint, and would be measured so.
async function settled(main) {
  await main.waitForFunction(() => !document.querySelector('.lazy-slot, .content[aria-busy="true"]')
    && document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity),
  null, { timeout: 15000 });
}

// Every other language tours in dark mode, so both appearances are seen.
for (const [n, [lang]] of LANGUAGES.entries()) {
  const scheme = n % 2 ? 'dark' : 'light';
  test(`${lang}, ${scheme}: a new user's tour at 1280×800 finds nothing to trip over`, { skip, timeout: 180000 }, async () => {
    const app = await start({ locale: lang, colorScheme: scheme, viewport: VIEWPORT });
    const errors = [];
    const page_errors = (where) => (p) => {
      p.on('pageerror', (e) => errors.push(`${where}: ${e}`));
      p.on('console', (m) => {
        if (m.type() === 'error') errors.push(`${where}: console: ${m.text()}`);
      });
    };
    page_errors('screen')(app.page);
    const tour = recorder(lang);
    try {
      let main = await app.main();
      await main.waitForFunction((l) => document.documentElement.lang === l, lang);
      const displays = await ok(app, 'list_displays');
      // The names the machine gives its monitors and sensors are its own.
      const snap = await ok(app, 'sysmon');
      const data = [...displays.flatMap((d) => [d.name, d.system_name]), snap.chip, ...(snap.temps || []).map((x) => x.name)].filter(Boolean);

      // The menu-bar item and its menu.
      const item = app.page.locator('.tray-item[data-tray="main"]');
      await item.click({ button: 'right' });
      await app.page.waitForSelector('.tray-menu .tray-menu-item');
      await tour.look('menu', app.page, '.tray-menu');
      await app.page.keyboard.press('Escape');
      await app.page.mouse.click(640, 700);

      // Every monitor page and each of its tool tabs.
      for (const d of displays) {
        await main.click(`.sidebar .disp[data-display="${d.id}"]`);
        await main.waitForSelector(`.sidebar .disp.active[data-display="${d.id}"]`);
        await main.waitForSelector(`.monitor-view[data-display="${d.id}"] .monitor-page .tool-tabs`);
        await settled(main);
        const tabs = await main.$$eval('.tool-tabs [role="tab"]', (els) => els.length);
        for (let i = 0; i < tabs; i++) {
          await main.click(`.tool-tabs [role="tab"] >> nth=${i}`);
          await settled(main);
          const all = await main.$('.favs .all-modes[aria-expanded="false"]');
          if (all) await all.click();
          await tour.look(`monitor ${d.id} tab ${i + 1}`, main, null, { data });
        }
      }

      // A mode change: the keep-or-revert banner, then Revert.
      const hidpi = displays.find((d) => d.current?.hidpi && !d.builtin);
      if (hidpi) {
        await main.click(`.sidebar .disp[data-display="${hidpi.id}"]`);
        await main.waitForSelector('.monitor-page .size-card .switch input:checked');
        await main.click('.size-card .switch');
        await main.waitForSelector('.confirm');
        await settled(main);
        await tour.look('keep-or-revert banner', main, null, { data });
        await main.click('.confirm .confirm-actions button >> nth=1');
        await main.waitForSelector('.confirm', { state: 'detached' });
      }

      // The settings pages; the theme editor with both of its tabs.
      await open_nav(main, 'gear');
      for (let i = 0; i < 5; i++) {
        await main.click(`.tabs [role="tab"] >> nth=${i}`);
        await main.waitForSelector(`.tabs [role="tab"]:nth-child(${i + 1})[aria-selected="true"]`);
        await main.waitForSelector(`.settings-page[data-view="${SETTINGS_VIEWS[i]}"] .card`);
        await settled(main);
        await tour.look(`settings tab ${i + 1}`, main, null, { data });
        if (await main.$('.theme-tabs')) {
          await main.click('.theme-tabs [data-tab="custom"]');
          await main.waitForSelector('.theme-designers');
          await tour.look(`settings tab ${i + 1}, own theme`, main, null, { data });
        }
      }

      // The system page with the cooling card and the statistics unfolded.
      await open_nav(main, 'activity');
      await main.waitForSelector('.system-page .core-cell .core-load:not(:empty)', { timeout: 20000 });
      await main.waitForSelector('.system-page .card.cooling');
      await main.click('details.stats > summary');
      await main.waitForSelector('details.stats[open] .all-sensors');
      await main.click('.all-sensors > summary');
      await main.waitForTimeout(300);
      await tour.look('system', main, null, { data });

      // The quick panel under the menu-bar item.
      await item.click();
      await app.page.waitForSelector('.frame[data-window="quick"]:not(.hidden)');
      const quick = app.page.frame({ name: 'quick' });
      await quick.waitForSelector('.quick .quick-foot');
      await quick.waitForTimeout(300);
      await tour.look('quick panel', quick, null, { data });

      // The minimal indicator, shown by the preview.
      const keys = await ok(app, 'keys_status');
      await ok(app, 'keys_set', { settings: { ...keys.settings, osd: 'minimal' } });
      await ok(app, 'osd_preview');
      await until('the indicator', () => app.page.$('.frame[data-window="hud"]:not(.hidden)'));
      const hud = app.page.frame({ name: 'hud' });
      await hud.waitForSelector('.hud .hud-num:not(:empty)');
      await tour.look('indicator', hud);

      assert.deepEqual([...errors, ...new Set(tour.problems)], []);
    } finally {
      await app.stop();
    }
  });
}
