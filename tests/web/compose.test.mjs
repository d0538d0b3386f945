// The composer and the send pipeline against the fake shell: request flags
// and history, Retry/Resend/Retrieve, the live-data nudge, the guard, the
// model self-heal and the chunked upload.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, goto, assertClean } from './harness.mjs';

const env = useBrowser();

const MODEL = { model: 'm-1', vendor: 'TestCo', label: 'Model One', kind: 'text', acceptsImages: true, live: true };
const STATE = { server: 'srv', models: [MODEL, { model: 'm-2', vendor: 'TestCo', kind: 'text' }], account: { fingerprint: 'f', sessionIndex: 1 }, balance: 5 };
const LIVE = { entry: { id: 'gw', country: 'DE', host: '' }, exit: null, chosen: null, live: true };
// Terms of a provider without a document list are accepted under "none".
const PREFS = `localStorage.setItem('kelvo.termsAccepted', '{"testco":"none"}'); localStorage.setItem('kelvo.liveData', '0');`;

async function ready(answers = {}, init = '') {
  const page = await openPage(env, { init: PREFS + init, answers: { state: STATE, mixnet_route: LIVE, vault_list: [], vault_save: null, chat: { text: 'hello there', usage: { billing: { priceKelvo: 100, costKelvo: 80 } }, balance: 777 }, ...answers } });
  await goto(page, env);
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.currentModel === 'm-1');
  return page;
}
const chats = (page) => page.evaluate(() => window.__fakeHost.calls.filter((c) => c.cmd === 'chat').map((c) => c.args));
const answer = (page, cmd, v) => page.evaluate(([c, a]) => { window.__fakeHost.answers[c] = a; }, [cmd, v]);
const idle = (page) => page.waitForFunction(() => !window.__tolvenmarkPage.composeState.busy && !document.querySelector('.msg.ai .cursor'));
const roles = (page) => page.evaluate(() => window.__tolvenmarkPage.composeState.messages.map((m) => m.role + ':' + m.text));
async function send(page, text) {
  await page.fill('#input', text);
  await page.click('#send');
  await idle(page);
}

test('a send: flags, history without error records or blank answers, Retry, Resend, Retrieve', async () => {
  const page = await ready();
  assert.ok(await page.isDisabled('#send'));
  await send(page, '  What is 2+2  ');
  let c = await chats(page);
  assert.equal(c.length, 1);
  const { turn, ...args } = c[0];
  assert.deepEqual(args, { model: 'm-1', messages: [{ role: 'user', content: 'What is 2+2' }], maxTokens: 4096, free: false, live: false,
    thinkingBudget: 2048, bigReply: false, retry: false, imageSize: '1K' });
  assert.match(turn, /^[0-9a-f-]{36}$/);  // the question's name for its kept request
  assert.equal(await page.textContent('#bal'), await page.evaluate(() => document.getElementById('bal').textContent));
  assert.equal(await page.evaluate(() => window.__tolvenmarkPage.composeState.balance), 777);
  assert.deepEqual(await roles(page), ['you:What is 2+2', 'ai:hello there']);
  assert.equal(await page.inputValue('#input'), '');

  // A transport failure: an error record with Retry, the route polled at once.
  await answer(page, 'chat', { error: 'no reply from the mixnet in time — reconnecting on the next attempt' });
  const polls = await page.evaluate(() => window.__fakeHost.calls.filter((x) => x.cmd === 'mixnet_route').length);
  await send(page, 'second question');
  assert.deepEqual((await roles(page)).slice(2), ['you:second question', 'err:no reply from the mixnet in time — reconnecting on the next attempt']);
  assert.equal(await page.textContent('#price'), 'error');
  assert.ok(await page.evaluate((n) => window.__fakeHost.calls.filter((x) => x.cmd === 'mixnet_route').length > n, polls));

  // Retry replays, without the scan, and the history skips the error record.
  await answer(page, 'chat', { text: '' });
  await page.click('.msg.err button');
  await idle(page);
  c = await chats(page);
  assert.equal(c[2].retry, true);
  assert.deepEqual(c[2].messages.map((m) => m.role + ':' + m.content), ['user:What is 2+2', 'assistant:hello there', 'user:second question']);
  assert.deepEqual((await roles(page)).slice(2), ['you:second question', 'ai:(the model returned no content)']);
  // Resend is a fresh request.
  await answer(page, 'chat', { text: 'fine answer' });
  await page.click('text=↻ Resend');
  await idle(page);
  c = await chats(page);
  assert.equal(c[3].retry, false);
  assert.equal(c[3].messages[c[3].messages.length - 1].content, 'second question');
  // Retrieve of a dismissed answer that never came replays it.
  await page.evaluate(() => {
    const p = window.__tolvenmarkPage;
    const list = p.composeState.messages;
    list.push({ role: 'you', text: 'third' }, { role: 'ai', text: '', dismissed: true, dismissFailed: true });
    p.renderThread();
  });
  await page.click('text=↻ Retrieve');
  await idle(page);
  c = await chats(page);
  assert.equal(c[4].retry, true);
  assert.equal(c[4].messages[c[4].messages.length - 1].content, 'third');
  assert.deepEqual(await page.evaluate(() => window.__fakeHost.calls.filter((x) => x.cmd === 'vault_save').length > 0), true);
  await assertClean(assert, page, env);
  await page.close();
});

test('a text of several lines keeps its first line\'s indentation; only blank lines at the ends and the last line\'s trailing space go', async () => {
  const page = await ready();
  const cases = [
    ['\n  \n    indented first line\n    second indented line  \n\n ', '    indented first line\n    second indented line'],
    ['\tdef f():\n\t\treturn 1\t', '\tdef f():\n\t\treturn 1'],
    ['  one line, trimmed as before  ', 'one line, trimmed as before'],
  ];
  for (const [typed, sent] of cases) {
    await send(page, typed);
    const c = await chats(page);
    assert.equal(c[c.length - 1].messages.at(-1).content, sent, JSON.stringify(typed));
    assert.equal((await roles(page)).at(-2), 'you:' + sent);
  }
  await page.close();
});

test('the live-data nudge: shown for a time-sensitive prompt, not on a retry; its answer sets live', async () => {
  const page = await ready();
  await page.fill('#input', 'will it rain tomorrow in Bern?');
  await page.click('#send');
  assert.ok(await page.isVisible('#liveNudge'));
  assert.match(await page.textContent('#liveNudge'), /This looks like it needs live data\./);
  assert.equal((await chats(page)).length, 0);
  assert.equal(await page.inputValue('#input'), 'will it rain tomorrow in Bern?');
  await page.click('text=Use live data');
  await idle(page);
  assert.equal((await chats(page))[0].live, true);
  assert.ok(!(await page.isVisible('#liveNudge')));
  // A retry of the same text goes straight out, with live off again.
  await page.evaluate(() => window.__tolvenmarkPage.sendMsg({ text: 'will it rain tomorrow in Bern?', retry: true }));
  await idle(page);
  const c = await chats(page);
  assert.equal(c.length, 2);
  assert.equal(c[1].live, false);
  assert.ok(!(await page.isVisible('#liveNudge')));
  const hints = await page.evaluate(() => ['the weather today', 'wie heiß wird es', 'kick-off time', 'kickoff', 'todays', 'a news item', 'classic novel'].map(window.__tolvenmarkPage.looksTimeSensitive));
  assert.deepEqual(hints, [true, true, true, true, false, true, false]);
  await page.close();
});

test('the guard stops a sensitive prompt until "Send anyway"', async () => {
  const page = await ready();
  await page.fill('#input', 'my card is 4111 1111 1111 1111');
  await page.click('#send');
  assert.ok(await page.isVisible('#guardScrim'));
  assert.equal(await page.textContent('#guardIntro'), 'This message looks like it contains sensitive data:');
  assert.equal(await page.textContent('#guardList'), 'a credit-card number');
  await page.click('#guardCancel');
  assert.equal((await chats(page)).length, 0);
  assert.equal(await page.inputValue('#input'), 'my card is 4111 1111 1111 1111');
  await page.click('#send');
  await page.click('#guardConfirm');
  await idle(page);
  assert.equal((await chats(page)).length, 1);
  assert.equal(await page.evaluate(() => window.__tolvenmarkPage.composeState.guardBypass), false);
  await page.close();
});

test('model self-heal only for texts that say the model is gone', async () => {
  const page = await ready();
  const cases = [
    ['Command chat not found', 'm-1'],
    ['upstream 404: model m-1', 'm-2'],
  ];
  for (const [err, want] of cases) {
    await answer(page, 'chat', { error: err });
    await send(page, 'q');
    assert.equal(await page.evaluate(() => window.__tolvenmarkPage.composeState.currentModel), want, err);
  }
  const last = (await roles(page)).pop();
  assert.equal(last, 'err:“m-1” is no longer available from the provider — removed it and switched to m-2. Please resend.');
  assert.deepEqual(await page.evaluate(() => window.__tolvenmarkPage.composeState.models), ['m-2']);
  await page.close();
});

const MiB = 1048576;
// Runs one upload in the page; answers and the pipeline setting per case.
async function upload(page, { size, pipeline, chunkFails = 0, cancelAt = null }) {
  return page.evaluate(async ({ size, pipeline, chunkFails, cancelAt }) => {
    localStorage.setItem('kelvo.pipeline', pipeline ? '1' : '0');
    const host = window.__fakeHost;
    host.calls.length = 0;
    let fails = chunkFails;
    Object.defineProperty(host.answers, 'upload_chunk', { configurable: true, get: () => (fails-- > 0 ? { error: 'chunk lost' } : { received: 1 }) });
    host.answers.upload_begin = { uploadId: 'u-1' };
    host.answers.upload_pipeline = { ok: true };
    const abort = { cancelled: false };
    const progress = [];
    if (cancelAt !== null) setTimeout(() => { abort.cancelled = true; }, cancelAt);
    const pi = { bytes: new Uint8Array(size), mimeType: 'application/pdf', name: 'f.pdf' };
    let result;
    try {
      result = await window.__tolvenmarkPage.uploadImageChunked(pi, (p) => progress.push(p.phase + ':' + (p.chunkIndex ?? '-')), abort);
    } catch (e) {
      result = 'error:' + e.message;
    }
    // Only the upload's own commands: the page's route poll may land meanwhile.
    const calls = host.calls.filter((c) => c.cmd.startsWith('upload_')).map((c) => c.cmd === 'upload_chunk' ? 'chunk:' + c.args.seq + ':' + c.args.data.length
      : c.cmd === 'upload_pipeline' ? 'pipeline:' + c.args.chunks.length : c.cmd === 'upload_begin' ? 'begin:' + c.args.totalBytes : c.cmd);
    return { result, calls, progress, xfer: pi.xfer || null };
  }, { size, pipeline, chunkFails, cancelAt });
}

test('chunked upload table', async () => {
  const page = await ready();
  let r = await upload(page, { size: 3 * MiB, pipeline: false });
  assert.equal(r.result, 'u-1');
  assert.deepEqual(r.calls, ['begin:3145728', 'chunk:0:4194304']);
  assert.deepEqual(r.progress, ['send:0', 'send:1']);
  assert.equal(r.xfer.chunks, 1);
  r = await upload(page, { size: 9 * MiB, pipeline: false });
  assert.deepEqual(r.calls, ['begin:9437184', 'chunk:0:5592408', 'chunk:1:5592408', 'chunk:2:1398104']);
  assert.deepEqual(r.progress, ['chunk:-', 'send:0', 'send:1', 'send:2', 'send:3']);
  r = await upload(page, { size: 9 * MiB, pipeline: true });
  assert.deepEqual(r.calls, ['begin:9437184', 'pipeline:18']);
  assert.equal(r.xfer.pipelined, true);
  r = await upload(page, { size: 100, pipeline: false, chunkFails: 2 });
  assert.equal(r.result, 'u-1');
  assert.deepEqual(r.calls, ['begin:100', 'chunk:0:136', 'chunk:0:136', 'chunk:0:136']);
  r = await upload(page, { size: 9 * MiB, pipeline: false, chunkFails: 3 });
  assert.equal(r.result, 'error:chunk lost');
  assert.deepEqual(r.calls, ['begin:9437184', 'chunk:0:5592408', 'chunk:0:5592408', 'chunk:0:5592408']);
  r = await upload(page, { size: 9 * MiB, pipeline: false, cancelAt: 200 });
  assert.equal(r.result, 'error:__cancelled__');
  assert.deepEqual(r.calls, []);
  r = await upload(page, { size: 0, pipeline: false });
  assert.equal(r.result, 'u-1');
  assert.deepEqual(r.calls, ['begin:0']);
  await page.close();
});

test('a send with a file: upload_begin without an id, a cancelled upload, the prompt last with its attachment', async () => {
  const page = await ready({ upload_begin: { nope: 1 } }, `localStorage.setItem('kelvo.guard', '{"enabled":true,"scanText":true,"scanImages":false}'); localStorage.setItem('kelvo.pipeline', '0');`);
  const attach = (size) => page.evaluate(async (size) => {
    await window.__tolvenmarkPage.attachFile(new File([new Uint8Array(size).fill(97)], 'notes.txt', { type: 'text/plain' }));
  }, size);
  await attach(1000);
  assert.match(await page.textContent('#attachRow'), /notes\.txt.*no embedded metadata.*content scan off — enable in Settings.*1 KB · add a note, then send/s);
  await send(page, 'read this');
  assert.deepEqual((await roles(page)).slice(-2), ['you:read this', 'err:file upload failed: server did not accept the upload']);
  assert.equal(await page.textContent('#price'), 'upload failed');
  assert.equal(await page.evaluate(() => window.__fakeHost.calls.filter((c) => c.cmd === 'vault_save').length), 0);

  // A cancel during the split step removes both records.
  await answer(page, 'upload_begin', { uploadId: 'u-9' });
  await attach(9 * MiB);
  const before = (await roles(page)).length;
  await page.fill('#input', 'big one');
  await page.click('#send');
  await page.waitForSelector('.upov');
  await page.click('.upov button');
  await idle(page);
  assert.equal((await roles(page)).length, before);
  assert.equal(await page.textContent('#price'), 'upload cancelled');

  // A successful one: the prompt is last and carries the upload id.
  await attach(1000);
  await send(page, 'now read');
  const c = (await chats(page)).pop();
  const last = c.messages[c.messages.length - 1];
  assert.deepEqual(last, { role: 'user', content: 'now read', attachments: [{ mimeType: 'text/plain', uploadId: 'u-9' }] });
  assert.ok(c.messages.slice(0, -1).every((m) => !m.attachments));
  assert.ok(!c.messages.some((m) => /file upload failed/.test(m.content)));
  await page.close();
});

test('a model change redraws the composer hints at once', async () => {
  const IMAGE = { model: 'img-1', vendor: 'TestCo', kind: 'image' };
  const page = await ready({ state: { ...STATE, models: [...STATE.models, IMAGE] } });
  await page.evaluate(() => window.__tolvenmarkPage.attachFile(new File([new Uint8Array(1000).fill(97)], 'notes.txt', { type: 'text/plain' })));
  const hints = () => page.evaluate(() => ({ placeholder: document.getElementById('input').placeholder, chip: document.getElementById('attachRow').textContent }));
  // No keystroke between the pick and the reading.
  const cases = [
    ['m-2', 'Ask anything…', /can’t read files/],
    ['img-1', 'Create image…', /can’t read files/],
    ['m-1', 'Ask anything…', /add a note, then send/],
  ];
  for (const [model, placeholder, chip] of cases) {
    await page.evaluate((n) => window.__tolvenmarkPage.selectModelByName(n), model);
    const h = await hints();
    assert.equal(h.placeholder, placeholder, model);
    assert.match(h.chip, chip, model);
    if (chip.source.includes('read files')) assert.doesNotMatch(h.chip, /add a note/, model);
  }
  await assertClean(assert, page, env);
  await page.close();
});

test('a message held behind the terms is sent once the account exists, or the status says it was not', async () => {
  const models = [MODEL, { model: 'm-3', vendor: 'OtherCo', kind: 'text' }, { model: 'm-4', vendor: 'ThirdCo', kind: 'text' }];
  const page = await ready({ state: { ...STATE, models, account: null } });
  await page.evaluate(() => {
    const h = window.__fakeHost;
    const base = h.answers.state;
    h.answers.state = () => ({ ...base, account: window.__acct || null });
    h.answers.account_new = () => ((window.__acct = { fingerprint: 'new', sessionIndex: 0 }), { mnemonic: 'zoo '.repeat(23) + 'wrong', fingerprint: 'new' });
    window.closeAccount();
  });
  const status = () => page.textContent('#price');
  const open = (id) => page.evaluate((id) => document.getElementById(id).classList.contains('open'), id);
  // Asks through the terms sheet of a provider not accepted yet; `accept` says how the sheet is left.
  const askBehindTerms = async (model, text, accept) => {
    await page.evaluate((m) => window.__tolvenmarkPage.selectModelByName(m), model);
    await page.fill('#input', text);
    await page.click('#send');
    assert.ok(await open('termsScrim'), text);
    assert.equal(await status(), 'accept the provider\'s terms — your message sends right after');
    if (!accept) return page.click('#termsScrim button:has-text("Decline")');
    await page.check('#termsAgree');
    await page.click('#termsAcceptBtn');
    await page.waitForFunction(() => document.getElementById('acctScrim').classList.contains('open'));
    assert.equal(await status(), 'create or restore an account — your message sends right after');
  };
  await askBehindTerms('m-3', 'held question', true);
  assert.deepEqual(await chats(page), []);
  await page.evaluate(() => window.doAccountNew());
  await idle(page);
  assert.deepEqual((await chats(page)).map((c) => [c.model, c.messages.map((m) => m.content)]), [['m-3', ['held question']]]);
  assert.deepEqual(await roles(page), ['you:held question', 'ai:hello there']);

  // Declined, or the account step left without an account: the status says the message was not sent.
  await page.evaluate(() => { window.__acct = null; window.__tolvenmarkPage.setAccount(null); window.closeAccount(); });
  await askBehindTerms('m-4', 'declined question', false);
  assert.equal(await status(), 'not sent — the provider\'s terms were not accepted');
  await askBehindTerms('m-4', 'question without account', true);
  await page.evaluate(() => window.closeAccount());
  assert.equal(await status(), 'not sent — it needs an account');
  assert.equal(await page.inputValue('#input'), 'question without account');
  assert.equal((await chats(page)).length, 1);
  await assertClean(assert, page, env);
  await page.close();
});
