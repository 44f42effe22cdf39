// Shared steps of the system page's browser tests: opening the page, the
// simulated Mac's SMC, the commands the page sent, waiting on the back end,
// and looking for text that is cut off.
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { with_app as harness_with_app } from './harness.mjs';

// Runs `body(app)` against a fresh program at 1280×800; besides the page
// errors and dialogs that the harness refuses, console errors fail too.
export async function with_app(options, body) {
  return harness_with_app({ viewport: { width: 1280, height: 800 }, ...options }, async (app) => {
    const errors = [];
    app.page.on('console', (m) => {
      // Failed requests that a test provoked on purpose report themselves here.
      if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) errors.push(m.text());
    });
    await body(app);
    assert.deepEqual(errors, [], 'console errors');
  });
}

// The system view of the main window, once its first snapshot is shown.
export async function open_system(app) {
  const main = await app.main();
  await main.click('.sidebar .nav-item:has(.icon--activity)');
  await main.waitForSelector('.system-page .core-cell .core-load:not(:empty)', { timeout: 20000 });
  return main;
}

// Every command the pages sent, in order: {name, args}.
// Each entry: { name, args, answered } (answered once its reply arrived).
export function record_commands(app) {
  const sent = [];
  const entries = new Map();
  app.page.on('request', (r) => {
    const m = r.url().match(/\/ipc\/([a-z_]+)/);
    if (!m || r.method() !== 'POST') return;
    const entry = { name: m[1], args: JSON.parse(r.postData() || '{}'), answered: false };
    entries.set(r, entry);
    sent.push(entry);
  });
  app.page.on('requestfinished', (r) => {
    const entry = entries.get(r);
    if (entry) entry.answered = true;
  });
  return sent;
}

export const sent_named = (sent, name) => sent.filter((c) => c.name === name);

// The simulated SMC as the application and the daemon share it.
export function smc_state(app) {
  return JSON.parse(fs.readFileSync(path.join(app.root, 'tessaron-sim', 'smc-state.json'), 'utf8'));
}

export function sim_file(app, system_path) {
  return path.join(app.root, 'tessaron-sim', system_path);
}

// Polls `probe` until it returns a truthy value; the back end works in
// real time (the daemon's 2 s steps), so this waits on it, never on a
// fixed delay.
export async function until(probe, what, timeout = 30000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await probe();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}; last: ${JSON.stringify(last)}`);
}

export async function helper_status(app) {
  const r = await app.command('helper_status');
  if (r.err) throw new Error(r.err);
  return r.ok;
}

// Visible elements under `root` whose text is cut: content wider than the
// box (ellipsis, hidden overflow) or a box reaching past the page's right
// edge. Returns short descriptions.
export async function clipped(frame, root) {
  return frame.evaluate((sel) => {
    const base = document.querySelector(sel);
    if (!base) return ['no ' + sel];
    const edge = base.getBoundingClientRect().right + 1;
    const out = [];
    for (const el of base.querySelectorAll('*')) {
      if (el.closest('svg') || el.tagName === 'INPUT') continue;
      if (!el.checkVisibility({ visibilityProperty: true })) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0) continue;
      const style = getComputedStyle(el);
      const hides = style.overflowX !== 'visible' || style.textOverflow === 'ellipsis';
      const own_text = Array.from(el.childNodes).some((n) => n.nodeType === 3 && n.data.trim());
      if (hides && own_text && el.scrollWidth > el.clientWidth + 1) out.push(`cut: ${el.className} “${el.textContent.trim().slice(0, 40)}”`);
      if (r.right > edge) out.push(`past the edge: ${el.className} “${el.textContent.trim().slice(0, 40)}”`);
    }
    return out;
  }, root);
}
