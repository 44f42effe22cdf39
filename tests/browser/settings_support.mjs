// Shared by the settings and tool-tab scenarios: the program on a fresh
// simulated Mac with no page error or console error allowed, the way to a
// settings tab or a monitor's tool tab, the commands the page sent, and
// waiting for the back end to reach a state.
import assert from 'node:assert/strict';
import { start, finish } from './harness.mjs';
import { reply_in_turn } from './in_turn.mjs';

export async function with_app(options, body) {
  const app = await start(options);
  const errors = [];
  app.page.on('pageerror', (e) => errors.push(String(e)));
  app.page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  // Every command the pages send, with its arguments.
  app.sent = [];
  app.page.on('request', (r) => {
    const m = /\/ipc\/([a-z_]+)$/.exec(new URL(r.url()).pathname);
    if (m) app.sent.push([m[1], JSON.parse(r.postData() || '{}')]);
  });
  app.args_of = (name) => app.sent.filter(([n]) => n === name).map(([, a]) => a);
  await finish(app, async () => {
    await body(app);
    assert.deepEqual(errors, [], 'errors in the page');
  });
}

// Answers `name` with the error text `err` for as long as the test runs.
export async function refuse(app, name, err) {
  await app.context.route(`**/ipc/${name}`, (route) =>
    reply_in_turn(route, { err }),
  );
}

export async function until(what, probe, timeout = 8000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export async function ok(app, name, args = {}) {
  const r = await app.command(name, args);
  if (r.err) throw new Error(`${name}: ${r.err}`);
  return r.ok;
}

export const SETTINGS_VIEWS = ['s-general', 's-keys', 's-look', 's-lab', 's-about'];

// The settings tab at `index` (0 General, 1 Keys, 3 HiDPI tools, 4 About),
// once its own page is in place. Opening Settings and then the tab builds
// the page twice; the content stays busy until the last one is placed, so
// the page waited for is not one about to be replaced.
export async function open_settings(app, index) {
  const main = await app.main();
  await main.click('.sidebar .nav-item >> nth=1');
  await main.click(`.tabs button >> nth=${index}`);
  await main.waitForSelector(`.content:not([aria-busy]) > .settings-page[data-view="${SETTINGS_VIEWS[index]}"] .settings-card`);
  return main;
}

// The monitor page of display `id` with its tool tab `icon` (layers,
// palette, clock, moon) shown.
export async function open_tool(app, id, icon) {
  const main = await app.main();
  await main.click(`.sidebar .disp[data-display="${id}"]`);
  await main.waitForSelector(`.monitor-view[data-display="${id}"] .monitor-page .tool-tabs`);
  await main.click(`.tool-tabs button:has(.icon--${icon})`);
  await main.waitForSelector('.tool-panel .lazy-slot', { state: 'detached' });
  return main;
}

export const toast_texts = (main) => main.$$eval('#toasts .toast', (els) => els.map((e) => e.textContent));
