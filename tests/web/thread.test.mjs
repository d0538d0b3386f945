// The thread in the live page: message blocks and their buttons, pictures,
// uploads, the navigator and the scroll model.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { useBrowser, openPage, goto, assertClean, shotDir } from './harness.mjs';

const env = useBrowser();

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
const show = (page, list) => page.evaluate((list) => {
  const p = window.__tolvenmarkPage;
  p.setMessages(list);
  p.renderThread();
}, list);

test('message blocks: labels, notes, buttons, dismissed answers; hostile text stays text', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  await show(page, [
    { role: 'you', text: '<img src=x onerror="window.__pwned=1"> see https://a.example/x).', editRef: true },
    { role: 'ai', text: '**hi** <script>window.__pwned=1</script>', model: 'm"<b>1', note: '<b>careful</b>', noteKind: 'warn', canResend: true },
    { role: 'err', text: 'failed <i>x</i>', retry: { text: 'again' } },
    { role: 'ai', text: '', dismissed: true, collapsed: true, paidKelvo: 1234, images: [{ mimeType: 'image/png', data: 'AAAA' }] },
    { role: 'ai', text: '', dismissed: true, dismissFailed: true },
    { role: 'ai', text: 'partial', streaming: true, img: true, model: 'img-1' },
  ]);
  const r = await page.evaluate(() => {
    const t = document.getElementById('thread');
    const blocks = [...t.querySelectorAll('.msg')];
    return {
      classes: blocks.map((b) => b.classList[0] + ' ' + b.classList[1]),
      who: blocks.map((b) => b.querySelector('.who').textContent),
      text: blocks.map((b) => b.textContent),
      buttons: blocks.map((b) => [...b.querySelectorAll('button')].map((x) => x.textContent + '|' + x.getAttribute('data-click') + '|' + (x.title || ''))),
      attrs: [...new Set([...t.querySelectorAll('*')].flatMap((e) => [...e.attributes].map((a) => a.name)))],
      tags: [...new Set([...t.querySelectorAll('*')].map((e) => e.tagName))],
      empty: t.classList.contains('threadEmpty'),
    };
  });
  assert.equal(r.empty, false);
  assert.deepEqual(r.classes, ['msg you', 'msg ai', 'msg err', 'msg ai', 'msg ai', 'msg ai']);
  assert.deepEqual(r.who, ['you', 'kelvo m"<b>1', 'error', 'kelvo', 'kelvo', 'kelvo img-1']);
  assert.ok(r.text[0].includes('<img src=x onerror="window.__pwned=1"> see https://a.example/x).') && r.text[0].includes('✎ edits the selected picture'));
  assert.ok(r.text[1].includes('<script>') && r.text[1].includes('<b>careful</b>'));
  assert.ok(r.text[3].includes('✕ dismissed') && r.text[3].includes('picture arrived after dismiss — already billed · 1,234 KELVO'));
  assert.ok(r.text[4].includes('✕ dismissed — already billed. The reply wasn’t retrieved.'));
  assert.ok(r.text[5].includes('billing has started — this only stops the wait'));
  assert.deepEqual(r.buttons, [
    [],
    ['↻ Resend|resendMsg|Send the same question again with the currently selected model'],
    ['↻ Retry|retryMsg|'],
    ['Show|showDismissed|'],
    ['↻ Retrieve|retrieveMsg|Fetches the same answer again — no second charge'],
    ['✕ Dismiss|cancelMsg|'],
  ]);
  for (const a of r.attrs) assert.ok(!a.startsWith('on'), a);
  for (const tag of ['SCRIPT', 'IMG', 'IFRAME']) assert.ok(!r.tags.includes(tag), tag);
  assert.equal(await page.getAttribute('.msg.you a', 'href'), 'https://a.example/x');
  assert.equal(await page.getAttribute('.msg.ai .note', 'class'), 'note warn');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // The streaming cursor sits at the end of the text; a redraw of the body keeps the blocks.
  assert.equal(await page.evaluate(() => document.querySelector('.msg:last-child .body').innerHTML), '<p class="mdp">partial<span class="cursor"></span></p>');
  await page.evaluate(() => {
    const p = window.__tolvenmarkPage;
    p.setMessages([{ role: 'you', text: 'q' }, { role: 'ai', text: '', streaming: true }]);
    p.renderThread();
  });
  assert.equal(await page.evaluate(() => document.querySelector('.msg:last-child .body').innerHTML), '<div id="mixphase"><span class="cursor"></span></div>');
  await assertClean(assert, page, env);
  await page.close();
});

test('pictures, uploads and developer readouts', async () => {
  const page = await openPage(env, { answers: { save_image: '/home/u/Pictures/kelvo-image-2.png' } });
  await goto(page, env);
  await show(page, [
    { role: 'you', text: 'draw', att: { mimeType: 'application/pdf', name: '<b>r.pdf', size: 1572864 }, uploading: { pct: '42.4', kbps: 'x', chunks: 3, chunkIndex: 2 } },
    { role: 'ai', text: 'done', img: true, images: [{ mimeType: 'image/png', data: 'AAAA"onerror="x' }, { mimeType: 'image/png', data: PNG }] },
  ]);
  const r = await page.evaluate(() => ({
    srcs: [...document.querySelectorAll('.genimg img')].map((i) => i.getAttribute('src')),
    loading: [...document.querySelectorAll('.genimg img')].map((i) => i.getAttribute('loading')),
    att: document.querySelector('.attbox').textContent,
    bar: document.querySelector('.upbar i').style.width,
    iter: [...document.querySelectorAll('.iter')].map((b) => b.textContent),
  }));
  assert.deepEqual(r.srcs, ['data:image/png;base64,', 'data:image/png;base64,' + PNG]);
  assert.deepEqual(r.loading, [null, null]);
  assert.ok(r.att.includes('📄<b>r.pdf') && r.att.includes('application/pdf · 1.5 MB') && r.att.includes('42%') && r.att.includes('chunk 2 / 3 · 0 KB/s'));
  assert.equal(r.bar, '42%');
  assert.deepEqual(r.iter, ['✎ Iterate / edit this image', '✎ Iterate / edit this image']);
  await page.click('.genimg >> nth=1');
  assert.equal(await page.textContent('.genimg.ovl .saveimg'), '⬇ download');
  await page.click('.genimg.ovl .saveimg');
  await page.waitForFunction(() => document.getElementById('price').textContent.startsWith('saved: '));
  const call = await page.evaluate(() => window.__fakeHost.calls.find((c) => c.cmd === 'save_image').args);
  assert.deepEqual(call, { data: PNG, filename: 'kelvo-image-2.png' });
  assert.equal(await page.textContent('#price'), 'saved: /home/u/Pictures/kelvo-image-2.png');
  assert.equal(await page.textContent('.genimg >> nth=1 >> .saveimg'), '✓ Downloaded');

  const d = await page.evaluate(() => {
    const p = window.__tolvenmarkPage;
    const box = document.createElement('div');
    box.innerHTML = [p.auditDiv({ cost: 0, charge: 500, size: '1K', ms: 12345, net: 800 }), p.auditDiv({ cost: 1000, charge: 1099 }),
      p.auditDiv({ cost: 1000, charge: 1050, ms: 900 }), p.xferDiv({ bytes: 2097152, secs: 3.21, kbps: 652.7, chunks: 1 }),
      p.xferDiv({ bytes: 1048576, secs: 1, kbps: 1024, chunks: 4, pipelined: true })].join('');
    return [...box.children].map((c) => c.className + '|' + c.textContent);
  });
  assert.deepEqual(d, [
    'audit|⚙ provider free · charged $0.005000 · 1K · ⏱ 12.3s (first byte 0.80s)',
    'audit|⚙ provider $0.010000 · charged $0.010990 · +9.9% ✓',
    'audit bad|⚙ provider $0.010000 · charged $0.010500 · +5.0% ✗ · ⏱ 0.90s',
    'audit|⚙ upload 2.00 MB in 3.2s · 653 KB/s · 1 chunk',
    'audit|⚙ upload 1.00 MB in 1.0s · 1024 KB/s · 4 chunks · parallel',
  ]);
  await page.close();
});

test('two questions: the navigator counts them and ↑ from the second pins the first', async () => {
  const page = await openPage(env, { height: 600 });
  await goto(page, env);
  const long = Array.from({ length: 60 }, (_, i) => 'line ' + i).join('\n\n');
  await show(page, [{ role: 'you', text: 'first' }, { role: 'ai', text: long }, { role: 'you', text: 'second' }, { role: 'ai', text: long }]);
  await page.waitForFunction(() => document.getElementById('qnavNum').textContent === '2/2');
  const atBottom = await page.evaluate(() => {
    const t = document.getElementById('thread');
    return t.scrollHeight - t.scrollTop - t.clientHeight;
  });
  assert.ok(atBottom < 2, 'a fresh thread follows the bottom');
  assert.equal(await page.isVisible('#scrollBottom'), false);
  await page.click('#qnav button >> nth=0');
  assert.equal(await page.textContent('#qnavNum'), '1/2');
  const gap = await page.evaluate(() => {
    const t = document.getElementById('thread');
    const q = document.querySelectorAll('.msg.you')[0];
    return { gap: q.getBoundingClientRect().top - t.getBoundingClientRect().top, top: t.scrollTop };
  });
  assert.ok(gap.top === 0 || Math.abs(gap.gap - 8) < 1.5, JSON.stringify(gap));
  await page.click('#qnav button >> nth=1');
  assert.equal(await page.textContent('#qnavNum'), '2/2');
  const q2 = await page.evaluate(() => {
    const t = document.getElementById('thread');
    return document.querySelectorAll('.msg.you')[1].getBoundingClientRect().top - t.getBoundingClientRect().top;
  });
  assert.ok(Math.abs(q2 - 8) < 1.5, String(q2));
  // Far from the bottom the jump button shows; it returns to the bottom and follows again.
  await page.waitForFunction(() => getComputedStyle(document.getElementById('scrollBottom')).display !== 'none');
  assert.equal(await page.textContent('#scrollBottom'), '↓ latest');
  await page.click('#scrollBottom');
  const after = await page.evaluate(() => {
    const t = document.getElementById('thread');
    return t.scrollHeight - t.scrollTop - t.clientHeight;
  });
  assert.ok(after < 2);
  await page.close();
});

test('long words and addresses wrap inside the thread at the minimum width; code keeps its own scroll', async () => {
  const page = await openPage(env, { width: 900, height: 600 });
  await goto(page, env);
  const word = 'x'.repeat(300);
  const url = 'https://example.org/' + 'segment-'.repeat(40) + 'end?query=' + 'v'.repeat(80);
  const cases = [
    { name: 'word in a question', list: [{ role: 'you', text: 'what is ' + word + '?' }] },
    { name: 'address in a question', list: [{ role: 'you', text: 'open ' + url }] },
    { name: 'word and address in an answer', list: [{ role: 'you', text: 'q' }, { role: 'ai', text: 'a ' + word + '\n\n- ' + url + '\n\n> ' + word + '\n\n`' + word + '`\n\n# ' + word }] },
    { name: 'error with a long word', list: [{ role: 'err', text: 'failed: ' + word, retry: { text: 'q' } }] },
    { name: 'code block', list: [{ role: 'ai', text: '```\n' + word + '\n```' }] },
  ];
  for (const c of cases) {
    await show(page, c.list);
    const r = await page.evaluate(() => {
      const t = document.getElementById('thread');
      const d = document.documentElement;
      const cut = [...t.querySelectorAll('.msg .body, .msg .body *')].filter((e) => !e.closest('.mdcode, .mdtwrap') && e.scrollWidth > e.clientWidth + 1 && e.clientWidth > 0);
      const code = [...t.querySelectorAll('.mdcode')].map((e) => [e.scrollWidth > e.clientWidth, getComputedStyle(e).overflowX]);
      return { thread: [t.scrollWidth, t.clientWidth], page: [d.scrollWidth, d.clientWidth, document.body.scrollWidth, document.body.clientWidth], cut: cut.map((e) => e.tagName + '.' + e.className), code };
    });
    assert.ok(r.thread[0] <= r.thread[1], c.name + ': thread ' + r.thread);
    assert.ok(r.page[0] <= r.page[1] && r.page[2] <= r.page[3], c.name + ': page ' + r.page);
    assert.deepEqual(r.cut, [], c.name);
    if (c.name === 'code block') assert.deepEqual(r.code, [[true, 'auto']]);
  }
  await show(page, cases[2].list);
  await page.evaluate(() => { document.getElementById('thread').scrollTop = 0; });
  fs.mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: shotDir + '/thread-long-words.png' });
  await assertClean(assert, page, env);
  await page.close();
});

test('a very long answer: formatted up to a bound, the rest as plain text; a copy and the export keep every character', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const lines = Array.from({ length: 6000 }, (_, i) => (i % 3 ? '- item ' + i + ' <b>' : '| ' + i + ' | `x` |'));
  const text = lines.join('\n') + '\n\nthe last line\n';
  await show(page, [{ role: 'you', text: 'q' }, { role: 'ai', text }]);
  const r = await page.evaluate(() => {
    const body = document.querySelector('.msg.ai .body');
    const rest = [...body.querySelectorAll('.mdrest')];
    const sel = getSelection();
    sel.removeAllRanges();
    const range = document.createRange();
    range.setStartBefore(rest[0]);
    range.setEndAfter(rest[rest.length - 1]);
    sel.addRange(range);
    const copied = sel.toString();
    sel.removeAllRanges();
    return { elements: body.querySelectorAll('*').length, pieces: rest.length, rest: rest.map((e) => e.textContent).join('\n'), copied };
  });
  assert.ok(r.elements < 3000, String(r.elements));
  assert.ok(r.pieces > 1);
  // The plain rest is the text from a line on, as it came, and copies as it is shown.
  assert.ok(text.endsWith('\n' + r.rest) && r.rest.length > text.length / 2, r.rest.slice(0, 80));
  assert.equal(r.copied.replace(/\n$/, ''), r.rest.replace(/\n$/, ''));
  // The handover holds the whole answer.
  await page.evaluate(() => window.showHandover({ title: 'long', created: '2026-01-01', messages: window.__tolvenmarkPage.composeState.messages }));
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#scrim button:has-text("Save plaintext .md")')]);
  const file = fs.readFileSync(await dl.path(), 'utf8');
  assert.ok(file.includes('## assistant\n\n' + text.trim() + '\n'), file.slice(0, 300));
  await assertClean(assert, page, env);
  await page.close();
});

test('the thread\'s window stops at about half a megabyte of text; earlier answers come in on request', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const big = (i) => 'answer ' + i + '\n' + '- a point of it\n'.repeat(12000);
  const list = [];
  for (let i = 0; i < 8; i++) list.push({ role: 'you', text: 'q' + i }, { role: 'ai', text: big(i) });
  // The window is chosen as a conversation opens.
  await page.evaluate((list) => {
    window.__fakeHost.answers.vault_load = { id: 'heavy', title: 'heavy', messages: list };
    return window.__tolvenmarkPage.openSession('heavy');
  }, list);
  const shown = await page.evaluate(() => [...document.querySelectorAll('#thread .msg .body')].map((b) => b.textContent.slice(0, 8)));
  assert.ok(shown.length >= 2 && shown.length <= 6, JSON.stringify(shown));
  assert.equal(shown[shown.length - 1], 'answer 7');
  await page.click('#thread .threadMore button');
  const more = await page.evaluate(() => document.querySelectorAll('#thread .msg').length);
  assert.ok(more > shown.length, String(more));
  await assertClean(assert, page, env);
  await page.close();
});
