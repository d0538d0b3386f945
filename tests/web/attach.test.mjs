// Attachment intake in chromium: metadata stripped from pictures and PDFs,
// transparency on white, the refusals, Tesseract reading a rendered IBAN, and
// the redaction editor over located boxes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, goto, assertClean } from './harness.mjs';

const env = useBrowser();

const STATE = { server: 'srv', models: [{ model: 'm-1', vendor: 'TestCo', kind: 'text', acceptsImages: true }], account: { fingerprint: 'f', sessionIndex: 1 } };
const LIVE = { entry: { id: 'gw', country: 'DE', host: '' }, exit: null, chosen: null, live: true };
const UNSUPPORTED = { error: 'ocr-unsupported-platform' };

async function ready(answers = {}) {
  const page = await openPage(env, { answers: { state: STATE, mixnet_route: LIVE, ocr_scan: UNSUPPORTED, pdf_ocr: UNSUPPORTED, pdf_pages: UNSUPPORTED, smart_available: false, ...answers } });
  await goto(page, env);
  return page;
}
const pending = (page) => page.evaluate(() => {
  const f = window.__tolvenmarkPage.composeState.pendingFile;
  return f && { name: f.name, mimeType: f.mimeType, size: f.size, meta: f.metaState, scan: f.scan && { ...f.scan, open: undefined } };
});
const scanned = (page) => page.waitForFunction(() => {
  const f = window.__tolvenmarkPage.composeState.pendingFile;
  return f && f.scan && f.scan.state !== 'scanning';
}, null, { timeout: 60000 });

test('refusals by type and size; the limit itself is accepted', async () => {
  const page = await ready();
  const r = await page.evaluate(async () => {
    const p = window.__tolvenmarkPage;
    const out = [];
    const tryFile = async (size, type, name) => {
      await p.attachFile(new File([new Uint8Array(size)], name, { type }));
      out.push([document.getElementById('price').textContent, p.composeState.pendingFile ? p.composeState.pendingFile.name : null]);
    };
    await tryFile(10, 'image/svg+xml', 'a.svg');
    await tryFile(10, '', 'a.bin');
    await tryFile(10485761, 'text/plain', 'big.txt');
    await tryFile(10485760, 'text/plain', 'limit.txt');
    return out;
  });
  assert.deepEqual(r, [
    ['unsupported file — images, PDF or text only', null],
    ['unsupported file — images, PDF or text only', null],
    ['file too large — max 10 MB (this is 10.0 MB)', null],
    ['file too large — max 10 MB (this is 10.0 MB)', 'limit.txt'],
  ]);
  await page.close();
});

test('a JPEG with EXIF and GPS loses them; a transparent PNG turns white; a PDF under a picture type locks Send', async () => {
  const page = await ready();
  const r = await page.evaluate(async () => {
    const p = window.__tolvenmarkPage;
    const c = document.createElement('canvas');
    c.width = 40;
    c.height = 30;
    const g = c.getContext('2d');
    g.fillStyle = '#c00';
    g.fillRect(0, 0, 40, 30);
    const jpeg = new Uint8Array(await (await new Promise((res) => c.toBlob(res, 'image/jpeg', 0.9))).arrayBuffer());
    // An APP1 segment right after SOI: "Exif", a tiny TIFF header and a GPS marker text.
    const payload = new TextEncoder().encode('Exif\0\0MM\0*\0\0\0\bGPSLatitude=47.3769N;GPSLongitude=8.5417E');
    const seg = new Uint8Array(4 + payload.length);
    seg.set([0xff, 0xe1, (payload.length + 2) >> 8, (payload.length + 2) & 255]);
    seg.set(payload, 4);
    const withExif = new Uint8Array(jpeg.length + seg.length);
    withExif.set(jpeg.subarray(0, 2));
    withExif.set(seg, 2);
    withExif.set(jpeg.subarray(2), 2 + seg.length);
    const ascii = (b) => new TextDecoder('latin1').decode(b);
    const before = ascii(withExif).includes('GPSLatitude');
    const clean = await p.stripImageMeta(new Blob([withExif], { type: 'image/jpeg' }));
    const after = ascii(clean.bytes);
    // Transparent PNG: the JPEG it becomes is white where it was clear.
    const t = document.createElement('canvas');
    t.width = t.height = 8;
    const png = await new Promise((res) => t.toBlob(res, 'image/png'));
    const white = await p.stripImageMeta(png);
    const bmp = await createImageBitmap(new Blob([white.bytes], { type: 'image/jpeg' }));
    const k = document.createElement('canvas');
    k.width = k.height = 8;
    k.getContext('2d').drawImage(bmp, 0, 0);
    const px = [...k.getContext('2d').getImageData(4, 4, 1, 1).data];
    return { before, gps: after.includes('GPS'), exif: after.includes('Exif'), type: clean.mimeType, px };
  });
  assert.deepEqual(r, { before: true, gps: false, exif: false, type: 'image/jpeg', px: r.px });
  assert.ok(r.px.slice(0, 3).every((v) => v >= 250), String(r.px));
  // A PDF named and typed as a picture: the strip fails, Send stays locked, the scan reads it as a PDF.
  await page.evaluate(async () => {
    await window.__tolvenmarkPage.attachFile(new File([new TextEncoder().encode('%PDF-1.4 not really')], 'photo.png', { type: 'image/png' }));
  });
  await scanned(page);
  const f = await pending(page);
  assert.deepEqual(f.meta, { ok: false, label: 'image metadata could NOT be removed' });
  await page.fill('#input', 'look');
  assert.ok(await page.isDisabled('#send'));
  assert.match(await page.textContent('#attachRow'), /⚠ image metadata could NOT be removed/);
  await assertClean(assert, page, env);
  await page.close();
});

test('a pdf-lib PDF loses its Info and XMP; its IBAN is found through the native text layer', async () => {
  const page = await ready({ pdf_text: 'Pay by Friday to DE89 3704 0044 0532 0130 00.' });
  const r = await page.evaluate(async () => {
    const p = window.__tolvenmarkPage;
    const lib = await p.loadPdfLib();
    const doc = await lib.PDFDocument.create();
    doc.addPage([200, 200]);
    doc.setTitle('Secret Title');
    doc.setAuthor('Erika Mustermann');
    const xmp = doc.context.stream('<x:xmpmeta xmlns:x="adobe:ns:meta/">Erika</x:xmpmeta>', { Type: 'Metadata', Subtype: 'XML' });
    doc.catalog.set(lib.PDFName.of('Metadata'), doc.context.register(xmp));
    const bytes = await doc.save({ useObjectStreams: false });
    const ascii = (b) => new TextDecoder('latin1').decode(b);
    const clean = await p.stripPdfMeta(bytes);
    const out = ascii(clean);
    const back = await lib.PDFDocument.load(clean, { updateMetadata: false });
    const info = [back.getTitle() || '', back.getAuthor() || ''];
    await p.attachFile(new File([bytes], 'invoice.pdf', { type: 'application/pdf' }));
    return { before: ascii(bytes).includes('xmpmeta'), info, erika: out.includes('Erika'), xmp: out.includes('xmpmeta'), head: out.slice(0, 5) };
  });
  assert.deepEqual(r, { before: true, info: ['', ''], erika: false, xmp: false, head: '%PDF-' });
  await scanned(page);
  const f = await pending(page);
  assert.deepEqual(f.meta, { ok: true, label: 'PDF metadata removed' });
  assert.equal(f.scan.state, 'found');
  assert.match(await page.textContent('#attachRow'), /⚠ private data found \(1\) — review & redact ›/);
  await page.click('#attachRow .btn.warn');
  assert.equal(await page.textContent('#guardIntro'), 'This file appears to contain sensitive data:');
  assert.deepEqual([await page.textContent('#guardConfirm'), await page.textContent('#guardCancel')], ['Keep it', 'Remove file']);
  await page.click('#guardCancel');
  assert.equal(await pending(page), null);
  await assertClean(assert, page, env);
  await page.close();
});

test('Tesseract reads a rendered IBAN from a picture', async () => {
  const page = await ready();
  await page.evaluate(async () => {
    const c = document.createElement('canvas');
    c.width = 900;
    c.height = 140;
    const g = c.getContext('2d');
    g.fillStyle = '#fff';
    g.fillRect(0, 0, c.width, c.height);
    g.fillStyle = '#000';
    g.font = '44px sans-serif';
    g.fillText('IBAN DE89 3704 0044 0532 0130 00', 20, 85);
    const png = await new Promise((res) => c.toBlob(res, 'image/png'));
    window.__tolvenmarkPage.attachFile(new File([png], 'card.png', { type: 'image/png' }));
  });
  await scanned(page);
  const f = await pending(page);
  assert.equal(f.scan.state, 'found', JSON.stringify(f.scan));
  assert.ok(f.scan.n >= 1);
  await assertClean(assert, page, env);
  await page.close();
});

test('the redaction editor over located boxes: tap and drag rules, black pixels over each box and its margin', async () => {
  const boxes = [{ text: 'DE89370400440532013000', x: 0.1, y: 0.1, w: 0.3, h: 0.2 }, { text: 'hello', x: 0.6, y: 0.6, w: 0.2, h: 0.2 }];
  const page = await ready({ ocr_scan: boxes });
  await page.evaluate(async () => {
    const c = document.createElement('canvas');
    c.width = 400;
    c.height = 300;
    const g = c.getContext('2d');
    g.fillStyle = '#fff';
    g.fillRect(0, 0, 400, 300);
    const png = await new Promise((res) => c.toBlob(res, 'image/png'));
    await window.__tolvenmarkPage.attachFile(new File([png], 'scan.photo.png', { type: 'image/png' }));
  });
  await scanned(page);
  assert.equal((await pending(page)).scan.state, 'found');
  await page.click('#attachRow .btn.warn');
  await page.waitForFunction(() => document.getElementById('guardImgCanvas').width > 0);
  const box = await page.locator('#guardImgCanvas').boundingBox();
  const at = (fx, fy) => [box.x + fx * box.width, box.y + fy * box.height];
  const gi = () => page.evaluate(() => ({ d: window.__tolvenmarkPage.gi.detected.length, m: window.__tolvenmarkPage.gi.manual.length }));
  assert.deepEqual(await gi(), { d: 1, m: 0 });
  const drag = async (a, b) => {
    await page.mouse.move(...at(...a));
    await page.mouse.down();
    await page.mouse.move(...at(...b), { steps: 4 });
    await page.mouse.up();
  };
  // A manual box over the detected one; a tap there takes the manual one first.
  await drag([0.15, 0.15], [0.3, 0.25]);
  assert.deepEqual(await gi(), { d: 1, m: 1 });
  await drag([0.7, 0.7], [0.705, 0.9]);
  assert.deepEqual(await gi(), { d: 1, m: 1 });
  await page.mouse.click(...at(0.2, 0.2));
  assert.deepEqual(await gi(), { d: 1, m: 0 });
  await drag([0.6, 0.7], [0.9, 0.9]);
  assert.deepEqual(await gi(), { d: 1, m: 1 });
  await page.click('text=Process changes ▸');
  await page.waitForFunction(() => window.__tolvenmarkPage.gi.mode === 'preview');
  const px = await page.evaluate(() => {
    const c = window.__tolvenmarkPage.gi.redacted;
    const g = c.getContext('2d');
    const rgb = (fx, fy) => [...g.getImageData(Math.floor(fx * c.width), Math.floor(fy * c.height), 1, 1).data].slice(0, 3);
    return { inBox: rgb(0.25, 0.2), margin: rgb(0.1 - 0.003, 0.1 - 0.003), outside: rgb(0.5, 0.5), manual: rgb(0.75, 0.8), beyond: rgb(0.1 - 0.01, 0.2) };
  });
  assert.deepEqual(px, { inBox: [0, 0, 0], margin: [0, 0, 0], outside: [255, 255, 255], manual: [0, 0, 0], beyond: [255, 255, 255] });
  await page.click('text=Approve & keep');
  await page.waitForFunction(() => !document.getElementById('guardImgScrim').classList.contains('open'));
  const f = await pending(page);
  assert.deepEqual([f.name, f.mimeType], ['scan.photo-redacted.jpg', 'image/jpeg']);
  assert.equal(await page.textContent('#price'), 'redacted on-device · 2 area(s) blacked out');
  await assertClean(assert, page, env);
  await page.close();
});
