// Restoring from a migration QR code through Chromium's fake camera: a
// video file drawn from the fixture's QR modules, decoded by the packed jsQR.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { useBrowser, launchBrowser, guardContext, openPage, goto, assertClean } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const PHRASE = Array(23).fill('abandon').join(' ') + ' art';

// A 640 × 480 4:2:0 video of the code: 6 pixels a module, 4 modules of
// quiet zone, black on white, a few identical frames (chromium loops them).
function writeY4m(file) {
  const rows = fs.readFileSync(path.join(here, 'fixtures/restore-phrase-qr.txt'), 'utf8').split('\n').filter((l) => /^[#.]+$/.test(l));
  const W = 640, H = 480, M = 6, n = rows.length, size = (n + 8) * M;
  const x0 = (W - size) / 2 + 4 * M, y0 = (H - size) / 2 + 4 * M;
  const y = Buffer.alloc(W * H, 235);
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) {
      if (rows[r][c] !== '#') continue;
      for (let dy = 0; dy < M; dy++) y.fill(16, (y0 + r * M + dy) * W + x0 + c * M, (y0 + r * M + dy) * W + x0 + (c + 1) * M);
    }
  }
  const chroma = Buffer.alloc((W / 2) * (H / 2) * 2, 128);
  const frame = Buffer.concat([Buffer.from('FRAME\n'), y, chroma]);
  fs.writeFileSync(file, Buffer.concat([Buffer.from(`YUV4MPEG2 W${W} H${H} F10:1 Ip A1:1 C420jpeg\n`), frame, frame, frame]));
}

const env = useBrowser();
let browser, dir;
before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvenmark-camera-'));
  const video = path.join(dir, 'qr.y4m');
  writeY4m(video);
  browser = await launchBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--use-file-for-fake-video-capture=' + video]);
});
after(async () => {
  if (browser) await browser.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('a scanned migration QR fills the restore field; nothing is restored until Restore', async () => {
  const context = await browser.newContext({ viewport: { width: 1120, height: 760 } });
  await guardContext(context, env);
  const cam = { ...env, context };
  const page = await openPage(cam, { answers: { state: { server: 's@g', account: null, models: [{ model: 'm-1', vendor: 'Google' }], fakePayments: false } } });
  await goto(page, env);
  await page.evaluate(() => { window.__fakeHost.answers.account_restore = { fingerprint: 'fp', balance: 0 }; window.openAccount(); });
  await page.click('#acctBody button:has-text("Restore from phrase")');
  await page.click('#acctBody button:has-text("Scan QR")');
  await page.waitForFunction(() => document.getElementById('acctStatus').textContent.startsWith('scanned'), null, { timeout: 20000 });
  const r = await page.evaluate(() => ({
    value: document.getElementById('restorePhrase').value, status: document.getElementById('acctStatus').textContent,
    overlay: document.getElementById('qrScanBox').classList.contains('open'), stream: window.__tolvenmarkPage.acctState.qrOpen,
    video: document.getElementById('qrVideo').srcObject, calls: window.__fakeHost.calls.map((c) => c.cmd),
  }));
  assert.deepEqual([r.value, r.status, r.overlay, r.stream, r.video], [PHRASE, 'scanned ✓ — check the phrase, then tap Restore', false, false, null]);
  assert.ok(!r.calls.includes('account_restore'), 'nothing restored by the scan');
  await page.click('#acctBody button:text-is("Restore")');
  await page.waitForFunction(() => document.getElementById('acctStatus').textContent === 'restored ✓');
  assert.deepEqual(await page.evaluate(() => window.__fakeHost.calls.filter((c) => c.cmd === 'account_restore').map((c) => c.args)), [{ mnemonic: PHRASE, force: false }]);
  await assertClean(assert, page, env);
  await context.close();
});

test('a refused camera and a decoder that does not load are reported', async () => {
  const context = await browser.newContext();
  await guardContext(context, env);
  const page = await openPage({ ...env, context }, { answers: { state: { server: 's@g', account: null } } });
  await goto(page, env);
  await page.evaluate(() => { window.openAccount(); window.showRestore(); });
  await page.evaluate(() => { navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError')); });
  await page.evaluate(() => window.startQrScan());
  assert.equal(await page.textContent('#acctStatus'), 'camera error: Permission denied — allow camera access');
  await page.evaluate(() => { delete navigator.mediaDevices.getUserMedia; Object.defineProperty(navigator, 'mediaDevices', { value: undefined }); });
  await page.evaluate(() => window.startQrScan());
  assert.equal(await page.textContent('#acctStatus'), 'no camera available on this device');
  await page.evaluate(() => window.__tolvenmarkPage.renderAccount());
  assert.equal(await page.evaluate(() => !!document.querySelector('#acctBody button[data-click="startQrScan"]')), false, 'no Scan QR without a camera');
  await assertClean(assert, page, env);
  await context.close();
});

// The page's view of the cameras, played: what enumerateDevices lists, a
// capture that is always refused, and a device plugged in later.
const cameras = (devices) => `(() => {
  const md = navigator.mediaDevices;
  let list = ${JSON.stringify(devices)};
  window.__camera = { listed: 0, asked: 0 };
  md.enumerateDevices = () => {
    window.__camera.listed++;
    if (list === null) return Promise.reject(new DOMException('not allowed', 'NotAllowedError'));
    return Promise.resolve(list.map((kind) => ({ kind, deviceId: '', groupId: '', label: '' })));
  };
  md.getUserMedia = () => {
    window.__camera.asked++;
    return Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
  };
  window.__plugIn = (kinds) => { list = kinds; md.dispatchEvent(new Event('devicechange')); };
})();`;

test('Scan QR only where a camera is listed; a listed camera that is refused asks for access', async () => {
  const cases = [
    { name: 'no video input', devices: ['audioinput', 'audiooutput'], shown: false, status: 'no camera available on this device', asked: 0 },
    { name: 'nothing listed', devices: [], shown: false, status: 'no camera available on this device', asked: 0 },
    { name: 'listing refused', devices: null, shown: false, status: 'no camera available on this device', asked: 0 },
    { name: 'camera refused', devices: ['audioinput', 'videoinput'], shown: true, status: 'camera error: Permission denied — allow camera access', asked: 1 },
  ];
  const scan = '#acctBody button[data-click="startQrScan"]';
  for (const c of cases) {
    const page = await openPage(env, { init: cameras(c.devices), answers: { state: { server: 's@g', account: null } } });
    await goto(page, env);
    await page.evaluate(() => { window.openAccount(); window.showRestore(); });
    await page.waitForFunction(() => window.__camera.listed > 0);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await page.isVisible(scan), c.shown, c.name);
    await page.evaluate(() => window.startQrScan());
    assert.equal(await page.textContent('#acctStatus'), c.status, c.name);
    assert.equal(await page.evaluate(() => window.__camera.asked), c.asked, c.name);
    if (!c.shown) {
      // A camera plugged in while the form is open brings the button.
      await page.evaluate(() => window.__plugIn(['videoinput']));
      await page.waitForSelector(scan, { state: 'visible' });
    }
    await assertClean(assert, page, env);
    await page.close();
  }
});
