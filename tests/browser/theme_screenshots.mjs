// Takes the main window's picture in every theme family, light, dark and
// OLED, into screenshots/theme-<id>.png:
//   TESSARON_EXE=build/tessaron node tests/browser/theme_screenshots.mjs
// The pictures are made smaller with pngquant where it is installed.
import path from 'node:path';
import fs from 'node:fs';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { start } from './harness.mjs';
import { THEME_IDS } from '../../frontend/assets/theme-data.js';

const out = path.join(path.dirname(fileURLToPath(import.meta.url)), 'screenshots');
fs.mkdirSync(out, { recursive: true });

function shrink(file) {
  try {
    execFileSync('pngquant', ['--force', '--skip-if-larger', '--quality', '70-95', '--output', file, file], { stdio: 'ignore' });
  } catch {
    // No pngquant, or nothing gained: keep the full picture.
  }
}

const app = await start({ colorScheme: 'light' });
try {
  const main = await app.main();
  await main.waitForSelector('.content > *');
  await main.waitForFunction(() => !document.querySelector('#toasts > *'), null, { timeout: 8000 }).catch(() => {});
  for (const id of THEME_IDS) {
    const [variant, family] = id.split('-');
    // Written from the screen page, so the main window hears it as a storage event.
    await app.page.evaluate(([v, f]) => {
      localStorage.setItem('qh-oled', v === 'oled' ? '1' : '0');
      localStorage.setItem('qh-pref-light', `light-${f}`);
      localStorage.setItem('qh-pref-dark', `dark-${f}`);
      localStorage.setItem('qh-mode', v === 'light' ? 'light' : 'dark');
    }, [variant, family]);
    await main.waitForFunction((want) => document.documentElement.dataset.theme === want, id);
    await app.page.waitForTimeout(250);
    const file = path.join(out, `theme-${id}.png`);
    await (await app.page.$('.frame[data-window="main"]')).screenshot({ path: file });
    shrink(file);
  }
} finally {
  await app.stop();
}
