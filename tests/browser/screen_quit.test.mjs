// The simulated screen once the program has ended: nothing of the program is
// left on it and the desk says that it quit. An event stream the program
// ends while it runs is no end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { with_app, have_exe } from './harness.mjs';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';

// What the screen shows of the program.
const of_program = (app) => app.page.evaluate(() => ({
  windows: [...document.querySelectorAll('.frame')].map((el) => el.dataset.window),
  items: [...document.querySelectorAll('.tray-item')].map((el) => el.dataset.tray),
  dock: !document.getElementById('dock').classList.contains('hidden'),
  note: document.querySelector('.quit-note')?.textContent ?? null,
}));

test('Quit from the quick panel: the program\'s windows, menu-bar item and Dock icon go, and the desk says it quit', { skip, timeout: 60000 }, async () => {
  await with_app({ viewport: { width: 1280, height: 800 } }, async (app) => {
    const main = await app.main();
    // As it was left: a mode switched and waiting to be kept, the quick
    // panel dropped down over the main window.
    await main.click('.sidebar .disp[data-display="2"]');
    await main.waitForSelector('.monitor-view[data-display="2"] .size-card .switch input:checked');
    await main.click('.size-card .switch');
    await main.waitForSelector('.confirm');
    await app.page.click('.tray-item[data-tray="main"]');
    await app.page.waitForSelector('.frame[data-window="quick"]:not(.hidden)');
    const shown = await of_program(app);
    assert.deepEqual([shown.windows.sort(), shown.items, shown.note], [['hud', 'main', 'quick'], ['main'], null]);

    await app.page.frame({ name: 'quick' }).click('.quick-foot button:text-is("Quit")');
    await app.page.waitForSelector('.quit-note', { timeout: 15000 });
    assert.deepEqual(await of_program(app), { windows: [], items: [], dock: false, note: 'Tessaron has quit.' });
    assert.equal(await app.page.textContent('.menu-title'), '');
    // Nothing is left that would ask the program something.
    assert.deepEqual(await app.page.$$eval('#menubar button, #menubar input', (els) => els.filter((el) => !el.disabled).map((el) => el.outerHTML)), []);
  });
});

// The displays the desk draws, on its map and in the pointer bar.
const drawn = (app) => app.page.evaluate(() => ({
  map: [...document.querySelectorAll('.desk-display')].map((el) => Number(el.dataset.display)),
  pointer: [...document.querySelectorAll('.pointer-display')].map((el) => Number(el.dataset.display)),
}));

// Every way a program quits, twice over (the exit's last state once came
// too late for the screen in about half of them).
const QUITS = {
  'the menu\'s Quit': async (app) => {
    await app.page.click('.tray-item[data-tray="main"]', { button: 'right' });
    await app.page.click('.tray-menu-item[data-item="quit"]');
  },
  'the quick panel\'s Quit': async (app) => {
    await app.page.click('.tray-item[data-tray="main"]');
    await app.page.frame({ name: 'quick' }).click('.quick-foot button:text-is("Quit")');
  },
  SIGTERM: (app) => app.child.kill('SIGTERM'),
  'Ctrl-C': (app) => app.child.kill('SIGINT'),
};

test('after Quit with a flexible HiDPI display on, the desk draws the displays as the exit left them: the virtual one is gone', { skip, timeout: 240000 }, async () => {
  for (let round = 1; round <= 2; round++) {
    for (const [way, quit] of Object.entries(QUITS)) {
      await with_app({}, async (app) => {
        await app.main();
        const before = await drawn(app);
        const made = await app.command('flexible_hidpi_on', { display: 2, width: 1920, height: 1080, hz: 60 });
        assert.ok(made.ok, `flexible_hidpi_on: ${made.err}`);
        await app.page.waitForSelector(`.desk-display[data-display="${made.ok.id}"]`);
        await quit(app);
        await app.page.waitForSelector('.quit-note', { timeout: 15000 });
        assert.deepEqual(await drawn(app), before, `${way}, round ${round}`);
      });
    }
  }
});

// Opens an event stream as a page would; resolves with its request once
// the program has answered it.
function open_stream(origin, key) {
  return new Promise((resolve, reject) => {
    const req = http.get(`${origin}/events?key=${key}`, { agent: false }, (res) => {
      if (res.statusCode === 200) resolve(req);
      else reject(new Error(`a stream answered ${res.statusCode}`));
      res.resume();
    });
    req.on('error', (e) => { if (!req.destroyed) reject(e); });
  });
}

test('a stream the program ends while it runs: the screen keeps showing the program and its stream comes back', { skip, timeout: 60000 }, async () => {
  await with_app({}, async (app) => {
    await app.main();
    const origin = new URL(app.page.url()).origin;
    const key = app.key;
    // The program keeps 128 streams and ends the oldest for a new one: the
    // screen's, opened first, goes. The screen asks the program whether it
    // is there, and the stream connects again.
    const asked = app.page.waitForResponse((r) => new URL(r.url()).pathname === '/__shell/ping');
    const back = app.page.waitForRequest((r) => new URL(r.url()).pathname === '/events' && r.frame() === app.page.mainFrame());
    const streams = await Promise.all(Array.from({ length: 128 }, () => open_stream(origin, key)));
    try {
      assert.equal((await asked).status(), 200);
      await back;
      // Drawn from the new stream: the menu-bar item opens the quick panel.
      await app.page.click('.tray-item[data-tray="main"]');
      await app.page.waitForSelector('.frame[data-window="quick"]:not(.hidden)');
      const shown = await of_program(app);
      assert.deepEqual([shown.windows.sort(), shown.items, shown.note], [['hud', 'main', 'quick'], ['main'], null]);
    } finally {
      for (const s of streams) s.destroy();
    }
  });
});

test('a port that takes the screen\'s ping and never answers counts as gone after 5 s', { skip, timeout: 60000 }, async () => {
  await with_app({ prepare: (context) => context.clock.install() }, async (app) => {
    await app.main();
    await app.context.clock.pauseAt(Date.now() + 1000);
    // What a process that inherited the program's socket would do: take
    // every connection and say nothing, to the ping and to the event
    // stream connecting again.
    await app.page.route((url) => ['/__shell/ping', '/events'].includes(url.pathname), () => {});
    const asked = app.page.waitForRequest((r) => new URL(r.url()).pathname === '/__shell/ping');
    await app.page.click('.tray-item[data-tray="main"]');
    await app.page.frame({ name: 'quick' }).click('.quick-foot button:text-is("Quit")');
    await asked;
    await app.context.clock.runFor(4999);
    assert.equal((await of_program(app)).note, null);
    await app.context.clock.runFor(1);
    await app.page.waitForSelector('.quit-note');
    assert.deepEqual(await of_program(app), { windows: [], items: [], dock: false, note: 'Tessaron has quit.' });
  });
});
