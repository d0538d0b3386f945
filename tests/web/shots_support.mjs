// Shared by the screenshot tests: the sizes, a QR picture drawn from the
// fixture's modules, the shot taker and the layout check every shot of a
// window at least the minimum width passes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { shotDir } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// `narrow` is the window's minimum inner size.
export const SIZES = { desktop: [1120, 760], narrow: [900, 600], phone: [390, 844] };
export const MIN_WIDTH = 900;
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
    await assertLayout(page, name);
  };
}

// What the window shows wrapped, cut or overlapping: header chips on more
// than one line or beyond the bar, a cut model name or status, a footer on
// two lines, a floating button over message text, a row's buttons over its
// title. Windows narrower than the minimum are not checked.
export function layoutFaults(page) {
  return page.evaluate((minWidth) => {
    if (window.innerWidth < minWidth) return [];
    const faults = [];
    const shown = (e) => !!e && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
    const label = (e) => (e.id ? '#' + e.id : e.className) + ' “' + e.textContent.trim().slice(0, 40) + '”';
    const textRects = (e) => {
      const out = [];
      const walk = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
      const range = document.createRange();
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        if (!n.textContent.trim() || !shown(n.parentElement)) continue;
        range.selectNodeContents(n);
        for (const r of range.getClientRects()) if (r.width > 0 && r.height > 0) out.push(r);
      }
      return out;
    };
    // Text on more than one line: line boxes whose middles lie apart.
    const wrapped = (e) => {
      const rs = textRects(e);
      if (!rs.length) return false;
      const mids = rs.map((r) => (r.top + r.bottom) / 2);
      return Math.max(...mids) - Math.min(...mids) > Math.min(...rs.map((r) => r.height)) / 2;
    };
    const cut = (e) => e.scrollWidth > e.clientWidth;
    const meets = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
    // What of `a` is seen through `b`.
    const clip = (a, b) => ({ left: Math.max(a.left, b.left), right: Math.min(a.right, b.right), top: Math.max(a.top, b.top), bottom: Math.min(a.bottom, b.bottom) });
    const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5;
    const one = (sel) => document.querySelector(sel);
    const bar = one('.topbar');
    if (shown(bar)) {
      const bb = bar.getBoundingClientRect();
      if (cut(bar)) faults.push('header overflows: ' + bar.scrollWidth + ' > ' + bar.clientWidth);
      const chips = [one('.model'), ...document.querySelectorAll('#path .hop'), one('#mroute')].filter(shown);
      for (const c of chips) {
        if (wrapped(c)) faults.push('header chip wraps: ' + label(c));
        if (!inside(c.getBoundingClientRect(), bb)) faults.push('header chip beyond the header: ' + label(c));
      }
      const heights = new Set([...document.querySelectorAll('#path .hop')].filter(shown).map((h) => Math.round(h.getBoundingClientRect().height)));
      if (heights.size > 1) faults.push('route chips of different heights: ' + [...heights].join(', '));
      for (const c of [one('#mName'), one('#mVend')]) if (shown(c) && cut(c)) faults.push('header label cut: ' + label(c));
    }
    const foot = one('.composer .foot');
    if (shown(foot)) {
      if (wrapped(foot)) faults.push('composer footer wraps: ' + label(foot));
      if (cut(foot) || cut(one('#cost'))) faults.push('composer footer cut: ' + label(foot));
    }
    const thread = one('#thread');
    const latest = one('#scrollBottom');
    if (shown(latest) && meets(latest.getBoundingClientRect(), thread.getBoundingClientRect())) faults.push('“↓ latest” over the thread');
    const qnav = one('#qnav');
    if (shown(qnav)) {
      const q = qnav.getBoundingClientRect();
      const view = thread.getBoundingClientRect();
      for (const m of thread.querySelectorAll('.msg')) {
        if (textRects(m).some((r) => meets(clip(r, view), q))) faults.push('question buttons over message text: ' + label(m));
      }
    }
    for (const row of document.querySelectorAll('.sess')) {
      const acts = row.querySelector('.sact');
      const title = row.querySelector('.st');
      if (shown(acts) && title && textRects(title).some((r) => meets(clip(r, title.getBoundingClientRect()), acts.getBoundingClientRect()))) faults.push('row buttons over the title: ' + label(title));
    }
    return faults;
  }, MIN_WIDTH);
}

export async function assertLayout(page, shot) {
  assert.deepEqual(await layoutFaults(page), [], 'layout of shot ' + shot);
}
