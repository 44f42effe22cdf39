// The main window on the simulated screen, against the real program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { with_app, have_exe, displays_or_skip, visible_texts } from './harness.mjs';
import { reply_in_turn, hold } from './in_turn.mjs';
import { STRINGS } from '../../frontend/assets/strings.js';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';
const CYRILLIC = /[\u0400-\u04FF]/;

const current_of = (list, id) => list.find((d) => d.id === id)?.current;

test('the sidebar lists the displays of the machine', { skip }, async (t) => {
  await with_app({}, async (app) => {
    const main = await app.main();
    const list = await displays_or_skip(t, app);
    if (!list) return;
    assert.equal(list.length, 3, 'the default machine has three displays');
    await main.waitForSelector('.sidebar .disp');
    const names = await main.$$eval('.sidebar .disp:not(.off) .disp-name', (els) => els.map((e) => e.textContent));
    assert.deepEqual(names, list.map((d) => d.name || `Display ${d.id}`));
    const selected = await main.getAttribute('.sidebar .disp.active', 'data-display');
    assert.equal(Number(selected), list.find((d) => d.main).id);
    await main.waitForSelector('.monitor-page .display-name');
  });
});

test('a monitor picked while the page of the one before still reads its modes opens on its own HiDPI group', { skip, timeout: 60000 }, async (t) => {
  await with_app({ viewport: { width: 1280, height: 800 } }, async (app) => {
    const main = await app.main();
    if (!(await displays_or_skip(t, app))) return;
    await main.click('.sidebar .disp[data-display="3"]');
    await main.waitForSelector('.monitor-view[data-display="3"] .size-card');
    // The page placed now, told from the one placed at the end.
    await main.$eval('.monitor-view', (el) => el.classList.add('seen'));
    const release_panel = await hold(app, 'list_modes', (a) => a.display === 1);
    const release_monitor = await hold(app, 'list_modes', (a) => a.display === 3);
    // The built-in panel (HiDPI) picked, then the 1080p monitor (1x)
    // before the panel's page has its modes.
    await main.click('.sidebar .disp[data-display="1"]');
    await main.click('.sidebar .disp[data-display="3"]');
    // The panel's page goes on once its modes come: it reads the panel's
    // brightness right after deciding its group.
    const panel_went_on = app.page.waitForRequest((r) => r.url().endsWith('/ipc/bright_get') && JSON.parse(r.postData() || '{}').display === 1);
    release_panel();
    await panel_went_on;
    release_monitor();
    await main.waitForSelector('.monitor-view[data-display="3"]:not(.seen) .size-card');
    assert.equal(await main.isChecked('.size-card .card-head input[type=checkbox]'), false, 'HiDPI off for a monitor running a 1x mode');
    assert.equal(await main.textContent('.size-big'), '1920 × 1080');
  });
});

test('a new size shows the keep-or-revert banner; Keep keeps it, running out reverts it', { skip, timeout: 90000 }, async (t) => {
  await with_app({}, async (app) => {
    const main = await app.main();
    const list = await displays_or_skip(t, app);
    if (!list) return;
    const id = Number(await main.getAttribute('.sidebar .disp.active', 'data-display'));
    const before = current_of(list, id);

    const pick_other_size = async () => {
      await main.click('.tool-tabs button:has(.icon--star)');
      if ((await main.getAttribute('.all-modes', 'aria-expanded')) !== 'true') await main.click('.all-modes');
      await main.click('.size:not(.current) .size-main >> nth=0');
      await main.waitForSelector('.confirm');
    };

    await pick_other_size();
    assert.match(await main.textContent('.confirm-text'), /^Picture OK\? Reverting in 1[12] s$/);
    await main.waitForFunction(() => /Reverting in ([0-9]|10) s/.test(document.querySelector('.confirm-text')?.textContent || ''));
    const switched = current_of((await app.command('list_displays')).ok, id);
    assert.notDeepEqual(switched, before);
    await main.click('.confirm button:has-text("Keep")');
    await main.waitForSelector('.confirm', { state: 'detached' });
    await app.page.waitForTimeout(13000);
    assert.deepEqual(current_of((await app.command('list_displays')).ok, id), switched, 'kept after the revert time');

    await pick_other_size();
    const second = current_of((await app.command('list_displays')).ok, id);
    assert.notDeepEqual(second, switched);
    await main.waitForSelector('.confirm', { state: 'detached', timeout: 16000 });
    let now = null;
    for (let waited = 0; waited < 3000; waited += 100) {
      now = current_of((await app.command('list_displays')).ok, id);
      if (now && now.id === switched.id) break;
      await app.page.waitForTimeout(100);
    }
    assert.deepEqual(now, switched, 'reverted to the kept mode');
    // The banner's end reloads the list; the refresh button does the same.
    await main.click('.sidebar .refresh');
    const want = `${switched.width}×${switched.height}`;
    await main.waitForFunction((w) => document.querySelector('.sidebar .disp.active .disp-mode')?.textContent.startsWith(w), want);
  });
});

test('a back-end error appears as a translated toast', { skip }, async () => {
  for (const [locale, want] of [['en-US', 'writing mode: 0xe00002c2'], ['de-DE', 'Schreiben des Modus: 0xe00002c2']]) {
    await with_app({ locale }, async (app) => {
      // The back end answers the display list with one of its Russian texts.
      await app.context.route('**/ipc/list_displays', (route) =>
        reply_in_turn(route, { err: 'запись режима: 0xe00002c2' }),
      );
      await app.page.reload();
      const main = await app.main();
      const toast = await main.waitForFunction(
        (text) => Array.from(document.querySelectorAll('#toasts .toast.error')).find((el) => el.textContent === text),
        want,
      );
      assert.equal(await toast.evaluate((el) => el.getAttribute('role')), 'status');
      // Without a list the view says so, and the window was still shown.
      await main.waitForSelector('.content .empty-state');
    });
  }
});

// Texts that read the same in every language: numbers, sizes, rates, the
// program's name, display names from the machine, and words the dictionary
// itself writes alike ("System" in German).
function language_neutral(text, names, lang) {
  const same = STRINGS.some(([, v]) => v.en === text && v[lang] === text);
  return same || names.has(text) || text === 'Tessaron' || /^[\d\s×·:%.,—–()\-]*(px|Hz|HiDPI)?[\d\s×·:%.,—–()\-]*(Hz|HiDPI)?[\d\s×·:%.,—–()\-]*$/.test(text);
}

async function texts_and_labels(frame) {
  // Toasts, slider notes and failed slots carry the back end's own words,
  // shown as they come.
  const texts = await visible_texts(frame, '#toasts, .slider-note, .lazy-failed');
  const labels = await frame.$$eval('[title], [aria-label], [placeholder]', (els) =>
    els.flatMap((e) => ['title', 'aria-label', 'placeholder'].map((a) => e.getAttribute(a)).filter(Boolean)),
  );
  return { texts, labels };
}

test('German and Japanese change every visible text', { skip }, async () => {
  await with_app({ locale: 'en-US' }, async (app) => {
    let main = await app.main();
    await main.waitForSelector('.content > *');
    const listed = await app.command('list_displays');
    const names = new Set((listed.ok || []).flatMap((d) => [d.name, d.system_name]));
    const english = await texts_and_labels(main);
    assert.ok(english.texts.includes('Settings'), english.texts.join(' | '));

    for (const [lang, expected] of [['de', ['Einstellungen', 'Monitore', 'System']], ['ja', ['設定', 'モニタ', 'システム']]]) {
      await main.evaluate((l) => localStorage.setItem('qh-lang', l), lang);
      await main.evaluate(() => location.reload()).catch(() => {});
      // The new document resolves the language before drawing anything.
      await main.waitForFunction((l) => document.documentElement.lang === l && document.querySelector('.content > *'), lang);
      main = await app.main();
      await app.page.waitForTimeout(500);
      const now = await texts_and_labels(main);
      for (const want of expected) assert.ok(now.texts.includes(want), `${lang}: ${want} missing in ${now.texts.join(' | ')}`);
      const cyrillic = [...now.texts, ...now.labels].filter((s) => CYRILLIC.test(s));
      assert.deepEqual(cyrillic, [], `${lang}: Russian text left`);
      const unchanged = now.texts.filter((s) => english.texts.includes(s) && !language_neutral(s, names, lang));
      assert.deepEqual(unchanged, [], `${lang}: texts still in English`);
    }
  });
});

test('a display name that looks like markup is shown as text', { skip }, async (t) => {
  await with_app({}, async (app) => {
    const main = await app.main();
    const list = await displays_or_skip(t, app);
    if (!list) return;
    const evil = '<img src=x onerror=alert(1)>';
    await main.click('.monitor-page .name-row .btn-icon');
    const field = await main.waitForSelector('.name-field');
    assert.equal(await main.evaluate(() => document.activeElement.className), 'name-field');
    await field.fill(evil);
    await field.press('Enter');
    await main.waitForFunction((name) => document.querySelector('.monitor-page .display-name')?.textContent === name, evil);
    assert.equal(await main.textContent('.sidebar .disp.active .disp-name'), evil);
    assert.equal(await main.getAttribute('.sidebar .disp.active', 'title'), evil);
    assert.equal(await main.$$eval('img', (imgs) => imgs.filter((i) => i.getAttribute('src') === 'x').length), 0);
    const id = Number(await main.getAttribute('.sidebar .disp.active', 'data-display'));
    assert.equal((await app.command('list_displays')).ok.find((d) => d.id === id).name, evil);
  });
});
