// The three pages load under the program's content security policy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start, have_exe } from './harness.mjs';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';

test('each page loads its scripts and styles with no policy violation or script error', { skip }, async () => {
  const app = await start({ locale: 'fr-FR' });
  try {
    await app.main();
    for (const [file, label, title, body_class] of [
      ['index.html', 'main', 'Tessaron', ''],
      ['quick.html', 'quick', 'Tessaron', 'quick-body'],
      ['hud.html', 'hud', 'Tessaron HUD', 'hud-body'],
    ]) {
      const page = await app.context.newPage();
      const problems = [];
      page.on('pageerror', (e) => problems.push(String(e)));
      page.on('console', (m) => {
        if (m.type() === 'error' && /Content.Security.Policy|Refused/i.test(m.text())) problems.push(m.text());
      });
      await page.goto(app.page_url(file, label));
      await page.waitForFunction(() => document.getElementById('app').childElementCount > 0);
      assert.equal(await page.title(), title);
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'fr');
      assert.equal(await page.evaluate(() => document.body.className), body_class);
      // The style sheet and its hashed name arrived.
      assert.ok(await page.evaluate(() => getComputedStyle(document.body).fontFamily.includes('Inter')));
      assert.match(await page.evaluate(() => document.querySelector('link[rel=stylesheet]').getAttribute('href')), /^\/assets\/ui-[0-9a-f]{8}\.css$/);
      assert.deepEqual(problems, [], file);
      await page.close();
    }
  } finally {
    await app.stop();
  }
});
