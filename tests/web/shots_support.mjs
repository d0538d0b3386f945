// Shared by the account and buy screenshot tests: the sizes, a QR picture
// drawn from the fixture's modules, and the shot taker.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { shotDir } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SIZES = { desktop: [1120, 760], phone: [390, 844] };
export const THEMES = ['A', 'B', 'E', 'F'];
export const PHRASE = Array(23).fill('abandon').join(' ') + ' art';

export function qrSvg(color = '#000') {
  const rows = fs.readFileSync(path.join(here, 'fixtures/restore-phrase-qr.txt'), 'utf8').split('\n').filter((l) => /^[#.]+$/.test(l));
  const n = rows.length, m = 4, size = (n + 8) * m;
  let rects = '';
  rows.forEach((row, y) => [...row].forEach((c, x) => {
    if (c === '#') rects += `<rect x="${(x + 4) * m}" y="${(y + 4) * m}" width="${m}" height="${m}"/>`;
  }));
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 ${size} ${size}"><rect width="${size}" height="${size}" fill="#fff"/><g fill="${color}">${rects}</g></svg>`;
}

export function shooter(page, theme, size) {
  fs.mkdirSync(shotDir, { recursive: true });
  return async (name) => {
    await page.clock.runFor(300); // the page's timers
    await page.waitForTimeout(350); // CSS fades and slides run on real time
    const file = path.join(shotDir, `${theme}-${size}-${name}.png`);
    await page.screenshot({ path: file });
    assert.ok(fs.statSync(file).size > 1000);
  };
}
