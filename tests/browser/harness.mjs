// The main window on the simulated screen, for the front end's scenarios:
//
//   const app = await start({ locale: 'de-DE' });  // program + browser + screen
//   const main = await app.main();                 // the main window's frame
//   await app.stop();
import fs from 'node:fs';
import assert from 'node:assert/strict';
import { afterEach } from 'node:test';
import { startApp, startBrowser } from './app.mjs';

export function have_exe() {
  const exe = process.env.TESSARON_EXE || new URL('../../build/tessaron', import.meta.url).pathname;
  return fs.existsSync(exe);
}

// Apps started by start() and not stopped yet. A test that times out goes
// on running in the background; its app is stopped as soon as node:test
// has ended the test, and the stop fails the test if a service of the
// simulated Mac outlived it. (Only under the test runner: scripts that
// take screenshots stop their app themselves.)
const live = new Set();
if (process.env.NODE_TEST_CONTEXT) {
  afterEach(async () => {
    const apps = [...live];
    live.clear();
    const results = await Promise.allSettled(apps.map((app) => app.stop()));
    const failed = results.filter((r) => r.status === 'rejected').map((r) => r.reason);
    if (failed.length) throw failed[0];
  });
}

// prepare(context): runs before the screen is opened (routes, storage).
// machine: sections of the simulated Mac's machine.json (see startApp).
// The program's HOME and TMPDIR are `root`; the simulated Mac lives in
// root/tessaron-sim.
export async function start({ locale = 'en-US', colorScheme = 'light', prepare = null, machine = null, viewport = undefined } = {}) {
  const program = await startApp([], { machine });
  let browser = null;
  let stopping = null;
  const app = {
    root: program.root, // the simulated Mac lives in root/tessaron-sim
    child: program.child, // the program's process
    dialogs: [],
    // Closes the browser and stops the program (see startApp's stop).
    // Once only: later calls answer as the first.
    stop() {
      live.delete(app);
      stopping ??= (async () => {
        await browser?.close().catch(() => {});
        await program.stop();
      })();
      return stopping;
    },
  };
  live.add(app);
  try {
    browser = await startBrowser({ locale, colorScheme, ...(viewport ? { viewport } : {}) });
    const context = browser.context;
    const page = context.pages()[0] || (await context.newPage());
    page.on('dialog', (d) => {
      app.dialogs.push(d.message());
      d.dismiss().catch(() => {});
    });
    if (prepare) await prepare(context);
    await page.goto(program.url);
    Object.assign(app, { page, context, key: new URL(program.url).searchParams.get('key') });
  } catch (e) {
    await app.stop().catch(() => {});
    throw e;
  }

  return Object.assign(app, {
    // The main window's frame, once the program has shown it.
    async main() {
      await app.page.waitForSelector('.frame[data-window="main"]:not(.hidden) iframe', { timeout: 20000 });
      const frame = app.page.frame({ name: 'main' });
      await frame.waitForSelector('.sidebar .side-brand', { timeout: 20000 });
      return frame;
    },
    // Sends a command as the main window would (outside the page's own
    // numbering) and returns {ok} or {err}.
    async command(name, args = {}) {
      return app.page.evaluate(
        async ([n, a, key]) => {
          const r = await fetch(`/ipc/${n}`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', 'X-Tessaron-Window': 'main', 'X-Tessaron-Key': key },
            body: JSON.stringify(a),
          });
          return r.status === 200 ? r.json() : { err: await r.text() };
        },
        [name, args, app.key],
      );
    },
    // The address of a window's page opened on its own tab: the key goes in
    // it, as in the launch link, and the page keeps it.
    page_url(file, label) {
      return `${new URL(app.page.url()).origin}/${file}?window=${label}&key=${app.key}`;
    },
  });
}

// Runs `body(app)` and then stops the app, whichever way `body` ends; a
// failure of the stop (a service left running) is reported beside the
// body's own failure rather than hiding it.
export async function finish(app, body) {
  let failure = null;
  try {
    await body();
  } catch (e) {
    failure = e;
  }
  try {
    await app.stop();
  } catch (e) {
    failure = failure ? new AggregateError([failure, e], `${failure.message}; and then: ${e.message}`) : e;
  }
  if (failure) throw failure;
}

// Runs `body(app)` against a fresh program and browser; no script error and
// no dialog may appear meanwhile.
export async function with_app(options, body) {
  const app = await start(options);
  const errors = [];
  app.page.on('pageerror', (e) => errors.push(String(e)));
  await finish(app, async () => {
    await body(app);
    assert.deepEqual(errors, [], 'errors in the page');
    assert.deepEqual(app.dialogs, [], 'dialogs opened');
  });
}

// Turns the screen's Accessibility switch for the program on or off, with a
// click as a person would, and waits until the program's state says so.
export async function set_access(app, on) {
  const wanted = `.access-switch input${on ? ':checked' : ':not(:checked)'}`;
  if (!(await app.page.$(wanted))) await app.page.click('.access-switch input');
  await app.page.waitForFunction(async ([trusted, key]) => {
    const state = await (await fetch('/__shell/state', { headers: { 'X-Tessaron-Key': key } })).json();
    return state.screen?.accessibility?.trusted === trusted;
  }, [on, app.key], { timeout: 10000 });
}

// The display commands arrive with the display modules; until then the
// scenarios that need them are skipped rather than failed.
export async function displays_or_skip(t, app) {
  const r = await app.command('list_displays');
  if (r.err && /not available in this build/.test(r.err)) {
    t.skip('the display commands are not in this build yet');
    return null;
  }
  if (r.err) throw new Error(`list_displays failed: ${r.err}`);
  return r.ok;
}

// Visible texts of a frame, one per text node, leaving out what lies under
// `skip` (a selector).
export async function visible_texts(frame, skip = null) {
  return frame.evaluate((skip_sel) => {
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.data.trim();
      if (!text) continue;
      const el = n.parentElement;
      if (!el || !el.checkVisibility({ visibilityProperty: true })) continue;
      if (skip_sel && el.closest(skip_sel)) continue;
      out.push(text);
    }
    return out;
  }, skip);
}

// Visible selects of a frame that do not show their chosen option whole:
// narrower than a copy of themselves holding only that option. Returns
// short descriptions.
export async function cut_selects(frame, where) {
  return frame.evaluate((where) => {
    const out = [];
    for (const select of document.querySelectorAll('select')) {
      const chosen = select.selectedOptions[0];
      if (!chosen || !select.checkVisibility()) continue;
      const probe = select.cloneNode(false);
      probe.append(chosen.cloneNode(true));
      Object.assign(probe.style, { position: 'absolute', visibility: 'hidden', width: 'auto', minWidth: '0', maxWidth: 'none', flex: 'none' });
      select.parentElement.append(probe);
      const need = probe.getBoundingClientRect().width;
      probe.remove();
      const have = select.getBoundingClientRect().width;
      if (have + 0.5 < need) out.push(`${where}: select showing "${chosen.textContent}" is ${Math.round(have)} px, needs ${Math.ceil(need)}`);
    }
    return out;
  }, where);
}
