// Takes the reference pictures of the main window in light and dark
// appearance:  TESSARON_EXE=build/tessaron node tests/browser/screenshot.mjs
import path from 'node:path';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { start } from './harness.mjs';

const out = path.join(path.dirname(fileURLToPath(import.meta.url)), 'screenshots');
fs.mkdirSync(out, { recursive: true });
for (const scheme of ['light', 'dark']) {
  const app = await start({ colorScheme: scheme });
  try {
    const main = await app.main();
    await main.waitForSelector('.content > *');
    // Let the start-up toasts fade before taking the picture.
    await main.waitForFunction(() => !document.querySelector('#toasts > *'), null, { timeout: 8000 }).catch(() => {});
    await app.page.waitForTimeout(500);
    const frame = await app.page.$('.frame[data-window="main"]');
    await frame.screenshot({ path: path.join(out, `main-${scheme}.png`) });
  } finally {
    await app.stop();
  }
}
