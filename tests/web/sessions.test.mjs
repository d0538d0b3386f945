// Sessions in the page: the rail, handover export and import through the
// page's own download and file input, the passphrase sheet, delete, and the
// move of the development database into the native store.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { useBrowser, openPage, goto, assertClean } from './harness.mjs';

const env = useBrowser();

const STATE = { server: 'srv', models: [{ model: 'm-1', vendor: 'TestCo', kind: 'text' }, { model: 'm-2', vendor: 'TestCo', kind: 'text' }], account: { fingerprint: 'f', sessionIndex: 1 } };
const LIVE = { entry: { id: 'gw', country: 'DE', host: '' }, exit: null, chosen: null, live: true };
const PREFS = `localStorage.setItem('kelvo.termsAccepted', '{"testco":"none"}');`;
// A native store played in the page: vault_* commands over a map.
const STORE = `(() => {
  const host = window.__fakeHost;
  const saved = JSON.parse(sessionStorage.getItem('__vault') || '{}');
  const keep = () => sessionStorage.setItem('__vault', JSON.stringify(saved));
  const post = window.webkit.messageHandlers.tolvenmark.postMessage;
  window.webkit.messageHandlers.tolvenmark.postMessage = (m) => {
    const a = m.args || {};
    if (m.cmd === 'vault_list') return Promise.resolve(Object.values(saved).map((s) => ({ id: s.id, title: s.title || 'untitled', model: s.model, updated: s.updated, count: s.messages.length })));
    if (host.gate && (m.cmd === 'vault_save' || m.cmd === 'vault_load')) {
      const gate = host.gate;
      host.gate = null;
      return gate.then(() => window.webkit.messageHandlers.tolvenmark.postMessage(m));
    }
    if (m.cmd === 'vault_save') {
      host.calls.push(m);
      if (host.failSave) return Promise.reject(host.failSave);
      saved[a.session.id] = { ...a.session, updated: a.updated || Date.now() };
      keep();
      return Promise.resolve(null);
    }
    if (m.cmd === 'vault_load' && (host.unreadable || []).includes(a.id)) {
      // As the native vault does with a file that fails to open: kept aside, out of the list.
      delete saved[a.id];
      keep();
      return Promise.reject('this conversation cannot be read: wallet decryption failed (wrong key or tampered file); its file is kept as ' + a.id + '.json.unreadable.1');
    }
    if (m.cmd === 'vault_load') return Promise.resolve(saved[a.id] || null);
    if (m.cmd === 'vault_remove') { delete saved[a.id]; keep(); return Promise.resolve(null); }
    return post(m);
  };
})();`;

// The native side's kept paid requests played in the page, surviving a
// reload: a paid turn's request is kept under its question's name from the
// moment it leaves until the page says its answer is stored; chat_kept says it.
const KEEPER = `(() => {
  const host = window.__fakeHost;
  const kept = host.kept = JSON.parse(sessionStorage.getItem('__kept') || '{}');
  const keep = () => sessionStorage.setItem('__kept', JSON.stringify(kept));
  const post = window.webkit.messageHandlers.tolvenmark.postMessage;
  window.webkit.messageHandlers.tolvenmark.postMessage = (m) => {
    const a = m.args || {};
    if (m.cmd === 'chat_kept') {
      host.calls.push(m);
      return Promise.resolve(kept[a.turn] || null);
    }
    if (m.cmd === 'chat' && !a.free && a.turn) {
      if (!(a.retry && kept[a.turn])) kept[a.turn] = { model: a.model };
      keep();
      return post(m);
    }
    if (m.cmd === 'chat_stored') {
      host.calls.push(m);
      delete kept[a.turn];
      keep();
      return Promise.resolve(null);
    }
    return post(m);
  };
})();`;

async function ready(extra = {}) {
  const page = await openPage(env, { init: PREFS, answers: { state: STATE, mixnet_route: LIVE, chat: { text: 'an answer' }, vault_purge_webdata: null, ...extra } });
  await page.addInitScript(STORE);
  await page.addInitScript(KEEPER);
  await goto(page, env);
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.currentModel === 'm-1');
  return page;
}
const state = (page) => page.evaluate(() => window.__tolvenmarkPage.composeState);
// A paid question asked while the app "closes": its answer never comes.
async function askCutOff(page, text) {
  const before = await page.evaluate(() => window.__fakeHost.calls.filter((c) => c.cmd === 'chat').length);
  await page.evaluate(() => { window.__fakeHost.answers.chat = () => new Promise(() => {}); });
  await page.fill('#input', text);
  await page.click('#send');
  await page.waitForFunction((n) => window.__fakeHost.calls.filter((c) => c.cmd === 'chat').length > n, before);
}

test('import through the rail, listed and reopened after a reload, exported again as handover.md', async () => {
  const page = await ready();
  assert.match(await page.textContent('#sessions'), /No saved conversations yet/);
  const md = '---\r\nschema: tolvenmark/handover@1\r\ncreated: 2026-01-02T03:04:05.000Z\r\nmodel: m-1\r\ntitle: "Re: taxes"\r\n---\r\n## user\r\n\r\nhow much?\r\n\r\n## assistant\r\n\r\n<b>42</b>\r\n';
  await page.setInputFiles('#importFile', { name: 'handover.md', mimeType: 'text/markdown', buffer: Buffer.from(md) });
  await page.waitForFunction(() => document.getElementById('price').textContent === 'imported ✓');
  assert.equal(await page.locator('#thread b').count(), 0);
  assert.match(await page.textContent('#sessions'), /Re: taxes◆ 2 msgs/);
  await page.reload();
  await page.waitForFunction(() => window.__tolvenmarkPage && window.__tolvenmarkPage.started);
  await page.waitForSelector('.sess');
  await page.click('.sess');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages.length === 2);
  assert.deepEqual((await state(page)).current.title, 'Re: taxes');
  // Export from the rail: the preview, then the page's own download.
  await page.hover('.sess');
  await page.click('.sess .sbtn[title="Export"]');
  assert.match(await page.textContent('#handoverText'), /^---\nschema: tolvenmark\/handover@1\ncreated: 2026-01-02T03:04:05.000Z\nmodel: m-1\ntitle: "Re: taxes"\n---\n## user/);
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('text=Save plaintext .md')]);
  assert.equal(dl.suggestedFilename(), 'handover.md');
  const text = fs.readFileSync(await dl.path(), 'utf8');
  assert.equal(text, md.replace(/\r\n/g, '\n'));
  // An encrypted export with an empty passphrase only focuses the field.
  await page.hover('.sess');
  await page.click('.sess .sbtn[title="Export"]');
  await page.click('text=Save encrypted');
  assert.ok(await page.isVisible('#scrim'));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'expPass');
  await assertClean(assert, page, env);
  await page.close();
});

test('a null entry in the saved list at start and a null message in a conversation are skipped; the rest works', async () => {
  const saved = { id: 's1', title: 'kept', model: 'm-1', messages: [null, { role: 'you', text: 'q' }, 7, { role: 'ai', text: 'a' }] };
  const page = await openPage(env, { init: PREFS, answers: { state: STATE, mixnet_route: LIVE, vault_purge_webdata: null,
    vault_list: [null, { id: 's1', title: 'kept', updated: 1, count: 4 }, 'x', { title: 'no id' }], vault_load: saved } });
  await goto(page, env);
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.currentModel === 'm-1');
  assert.deepEqual((await state(page)).sessions.map((x) => x.id), ['s1']);
  await page.click('.sess');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.current.id === 's1');
  assert.deepEqual(await page.$$eval('#thread .msg .body', (els) => els.map((e) => e.textContent)), ['q', 'a']);
  assert.equal(await page.inputValue('#input'), '');
  await assertClean(assert, page, env);
  await page.close();
});

test('encrypted import: wrong passphrase keeps the sheet, the right one imports; broken files change nothing', async () => {
  const page = await ready();
  const env1 = await page.evaluate(async () => {
    const md = '---\nschema: tolvenmark/handover@1\ncreated: 2026-01-01\nmodel: m-1\n---\n## user\n\nsecret q\n\n## assistant\n\nsecret a\n';
    const { PassphraseCrypto } = await import('/vault.js');
    return PassphraseCrypto.encrypt(md, 'pw');
  });
  const put = (name, body) => page.setInputFiles('#importFile', { name, mimeType: 'application/octet-stream', buffer: Buffer.from(body) });
  await put('handover.md.enc', env1);
  await page.waitForSelector('#importScrim.open');
  await page.fill('#importPass', 'nope');
  await page.click('text=Decrypt & import');
  await page.waitForFunction(() => document.getElementById('importStatus').textContent === 'Wrong passphrase or corrupted file.');
  assert.equal(await page.evaluate(() => window.__fakeHost.calls.filter((c) => c.cmd === 'vault_save').length), 0);
  await page.fill('#importPass', 'pw');
  await page.press('#importPass', 'Enter');
  await page.waitForFunction(() => document.getElementById('price').textContent === 'imported ✓');
  assert.deepEqual((await state(page)).messages.map((m) => m.text), ['secret q', 'secret a']);
  assert.equal((await state(page)).current.title, 'secret q');
  await put('x.md', 'just some notes');
  await page.waitForFunction(() => document.getElementById('price').textContent === 'no conversation found in that file');
  // A failed save of an import says so and leaves the open conversation.
  await page.evaluate(() => { window.__fakeHost.failSave = 'disk full'; });
  await put('y.md', '## user\nq\n## assistant\na');
  await page.waitForFunction(() => document.getElementById('price').textContent === 'import failed: disk full');
  assert.equal((await state(page)).current.title, 'secret q');
  await page.close();
});

// A handover of many messages, questions and answers in turn.
function longHandover(n) {
  const parts = ['---\nschema: tolvenmark/handover@1\ncreated: 2026-01-02\nmodel: m-1\ntitle: long one\n---'];
  for (let i = 0; i < n; i++) parts.push('## ' + (i % 2 ? 'assistant' : 'user') + '\n\nmessage ' + i);
  return parts.join('\n\n') + '\n';
}
// Holds the next vault_save or vault_load until released.
const hold = (page) => page.evaluate(() => { window.__fakeHost.gate = new Promise((r) => { window.__release = r; }); });
const release = (page) => page.evaluate(() => window.__release());
const price = (page) => page.textContent('#price');
const shown = (page) => page.evaluate(() => [...document.querySelectorAll('#thread .msg .body')].map((b) => b.textContent.trim()));

test('a long import or open says what it is doing and shows the newest messages first, earlier ones on request', async () => {
  const page = await ready();
  await page.evaluate(() => window.__tolvenmarkPage.finishImport('## user\nq\n## assistant\na\n'));
  assert.equal(await price(page), 'imported ✓');
  await hold(page);
  await page.setInputFiles('#importFile', { name: 'handover.md', mimeType: 'text/markdown', buffer: Buffer.from(longHandover(3000)) });
  await page.waitForFunction(() => /^importing handover\.md/.test(document.getElementById('price').textContent));
  await page.waitForFunction(() => /saving 3,000 messages/.test(document.getElementById('price').textContent));
  await release(page);
  await page.waitForFunction(() => document.getElementById('price').textContent === 'imported ✓');
  let bodies = await shown(page);
  assert.ok(bodies.length < 3000 && bodies.length >= 100, String(bodies.length));
  assert.equal(bodies[bodies.length - 1], 'message 2999');
  assert.equal(bodies[0], 'message ' + (3000 - bodies.length));
  // Earlier messages come in above, with their own places in the conversation.
  const more = await page.textContent('#thread .threadMore');
  assert.match(more, new RegExp(String(3000 - bodies.length).replace(/\B(?=(\d{3})+$)/g, ',') + ' earlier'));
  await page.click('#thread .threadMore button');
  const after = await shown(page);
  assert.ok(after.length > bodies.length);
  assert.equal(after[after.length - 1], 'message 2999');
  assert.equal(after[0], 'message ' + (3000 - after.length));

  // Opening it again: the status names it while it loads.
  const id = (await state(page)).current.id;
  await page.evaluate(() => window.__tolvenmarkPage.newChat());
  await hold(page);
  const opened = page.evaluate((i) => window.__tolvenmarkPage.openSession(i), id);
  await page.waitForFunction(() => document.getElementById('price').textContent === 'opening long one…');
  // Also where the user looks: the thread, with a moving bar.
  assert.match(await page.textContent('#thread'), /^opening long one…3,000 messages$/);
  assert.ok(await page.isVisible('#thread .waitbar'));
  await release(page);
  await opened;
  bodies = await shown(page);
  assert.equal(bodies[bodies.length - 1], 'message 2999');
  assert.ok(bodies.length < 3000);
  assert.equal(await price(page), '3,000 messages');

  // Its export sheet opens before the conversation has loaded; saving waits for the file.
  await hold(page);
  await page.hover(`.sess[data-id="${id}"]`);
  await page.click(`.sess[data-id="${id}"] .sbtn[title="Export"]`);
  assert.ok(await page.isVisible('#scrim'));
  assert.match(await page.textContent('#handoverText'), /^preparing the export of long one…3,000 messages$/);
  assert.ok(await page.isDisabled('#scrim button:has-text("Save plaintext .md")'));
  await release(page);
  await page.waitForFunction(() => document.getElementById('handoverText').textContent.startsWith('---\n'));
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#scrim button:has-text("Save plaintext .md")')]);
  const file = fs.readFileSync(await dl.path(), 'utf8');
  assert.equal(file.match(/^## (user|assistant)$/gm).length, 3000);
  assert.ok(file.endsWith('## assistant\n\nmessage 2999\n'), file.slice(-60));
  await assertClean(assert, page, env);
  await page.close();
});

// Each first message puts a whole character across the title's 40th place.
const ACROSS_40 = [
  { name: 'surrogate pair', text: 'A'.repeat(39) + '🙂 text', title: 'A'.repeat(39) + '🙂' },
  { name: 'flag', text: 'B'.repeat(39) + '🇩🇪 flag', title: 'B'.repeat(39) + '🇩🇪' },
  { name: 'skin tone', text: 'C'.repeat(38) + 'x👍🏽 ok', title: 'C'.repeat(38) + 'x👍🏽' },
  { name: 'combining accent', text: 'D'.repeat(39) + 'e\u0301t', title: 'D'.repeat(39) + 'e\u0301' },
];
const stored = (page) => page.evaluate(() => Object.values(JSON.parse(sessionStorage.getItem('__vault') || '{}')));

test('titles keep whole characters at the 40th place, from a first message and from an imported file', async () => {
  const page = await ready();
  for (const c of ACROSS_40) {
    await page.evaluate(() => window.__tolvenmarkPage.newChat());
    await page.fill('#input', c.text);
    await page.click('#send');
    await page.waitForFunction((t) => Object.values(JSON.parse(sessionStorage.getItem('__vault') || '{}')).some((s) => s.messages[0].text === t && s.messages.length === 2 && s.messages[1].text === 'an answer'), c.text);
    const saved = (await stored(page)).find((s) => s.messages[0].text === c.text);
    assert.equal(saved && saved.title, c.title, c.name);
    assert.ok(saved.title.isWellFormed(), c.name);
    await page.evaluate((text) => window.__tolvenmarkPage.finishImport('---\ntitle: ' + JSON.stringify(text) + '\n---\n## user\nq\n## assistant\na\n'), c.text);
    assert.equal((await state(page)).current.title, c.title, c.name + ' (imported)');
  }
  assert.deepEqual((await stored(page)).map((s) => s.title).sort(), ACROSS_40.flatMap((c) => [c.title, c.title]).sort());
  await assertClean(assert, page, env);
  await page.close();
  // Without a grapheme segmenter the cut still keeps whole code points.
  const bare = await openPage(env, { init: PREFS + 'delete Intl.Segmenter;', answers: { state: STATE, mixnet_route: LIVE, vault_purge_webdata: null } });
  await bare.addInitScript(STORE);
  await goto(bare, env);
  const titles = await bare.evaluate(async (cases) => {
    const out = [];
    for (const text of cases) {
      await window.__tolvenmarkPage.finishImport('## user\n' + text + '\n## assistant\na\n');
      out.push(window.__tolvenmarkPage.composeState.current.title);
    }
    return out;
  }, ACROSS_40.map((c) => c.text));
  assert.deepEqual(titles, ['A'.repeat(39) + '🙂', 'B'.repeat(39) + '🇩', 'C'.repeat(38) + 'x👍', 'D'.repeat(39) + 'e']);
  await assertClean(assert, bare, env);
  await bare.close();
});

test('a failed save stays marked until the next turn saves the whole conversation', async () => {
  const page = await ready();
  await page.evaluate(() => { window.__fakeHost.failSave = 'disk full'; });
  await page.fill('#input', 'first question');
  await page.click('#send');
  await page.waitForFunction(() => document.getElementById('price').textContent === 'save failed — see console');
  // Past the saved flash's time the mark is still there.
  await page.waitForTimeout(1600);
  const mark = () => page.evaluate(() => { const el = document.getElementById('saveStatus'); return { text: el.textContent, shown: getComputedStyle(el).opacity === '1', fail: el.classList.contains('fail') }; });
  assert.deepEqual(await mark(), { text: '· save failed', shown: true, fail: true });
  assert.deepEqual(await stored(page), []);
  await page.evaluate(() => { window.__fakeHost.failSave = null; });
  await page.fill('#input', 'second question');
  await page.click('#send');
  await page.waitForFunction(() => document.getElementById('saveStatus').textContent === '· saved ✓');
  await page.waitForFunction(() => !window.__tolvenmarkPage.composeState.busy);
  const [saved] = await stored(page);
  assert.deepEqual(saved.messages.map((m) => m.text), ['first question', 'an answer', 'second question', 'an answer']);
  assert.equal(saved.title, 'first question');
  assert.equal((await mark()).fail, false);
  await assertClean(assert, page, env);
  await page.close();
});

test('a conversation whose save failed is saved again before it is left; failing, the first leave stays', async () => {
  const page = await ready();
  const id = () => page.evaluate(() => window.__tolvenmarkPage.composeState.current.id);
  // A new conversation's first turn, answered, whose save fails.
  const unsavedTurn = async (question) => {
    await page.evaluate(() => { window.__fakeHost.failSave = 'disk full'; });
    await page.fill('#input', question);
    await page.click('#send');
    await page.waitForFunction(() => document.getElementById('price').textContent === 'save failed — see console');
    await page.waitForFunction(() => !window.__tolvenmarkPage.composeState.busy);
    return id();
  };
  const first = await unsavedTurn('kept question');
  // Still failing: the new chat waits and says why.
  await page.click('#newBtn');
  await page.waitForFunction(() => document.getElementById('price').textContent.includes('could not be saved (disk full)'));
  assert.equal(await id(), first);
  // The store is back: leaving saves it whole.
  await page.evaluate(() => { window.__fakeHost.failSave = null; });
  await page.click('#newBtn');
  await page.waitForFunction((first) => window.__tolvenmarkPage.composeState.current.id !== first, first);
  const [saved] = await stored(page);
  assert.equal(saved.id, first);
  assert.deepEqual(saved.messages.map((m) => m.text), ['kept question', 'an answer']);
  // Failing for good, a second leave drops it as it said.
  const second = await unsavedTurn('lost question');
  await page.click('#newBtn');
  await page.waitForFunction(() => document.getElementById('price').textContent.includes('could not be saved'));
  assert.equal(await id(), second);
  await page.click('#newBtn');
  await page.waitForFunction((second) => window.__tolvenmarkPage.composeState.current.id !== second, second);
  assert.equal((await stored(page)).length, 1);
  await page.close();
});

test('every failed save gets its own warned first leave, also after a good save in between', async () => {
  const page = await ready();
  const id = () => page.evaluate(() => window.__tolvenmarkPage.composeState.current.id);
  const turn = async (question, fail) => {
    await page.evaluate((fail) => { window.__fakeHost.failSave = fail ? 'disk full' : null; }, fail);
    await page.fill('#input', question);
    await page.click('#send');
    await page.waitForFunction((want) => document.getElementById('saveStatus').textContent === want, fail ? '· save failed' : '· saved ✓');
    await page.waitForFunction(() => !window.__tolvenmarkPage.composeState.busy);
  };
  const warnedLeave = async () => {
    await page.evaluate(() => { document.getElementById('price').textContent = ''; });
    await page.click('#newBtn');
    await page.waitForFunction(() => document.getElementById('price').textContent.includes('could not be saved (disk full)'));
  };
  await turn('first question', true);
  const first = await id();
  await warnedLeave();
  await turn('second question', false);
  await turn('third question', true);
  await warnedLeave();
  assert.equal(await id(), first, 'the first leave after the new failure keeps the conversation');
  // The store is back: leaving saves every turn.
  await page.evaluate(() => { window.__fakeHost.failSave = null; });
  await page.click('#newBtn');
  await page.waitForFunction((first) => window.__tolvenmarkPage.composeState.current.id !== first, first);
  const [saved] = await stored(page);
  assert.deepEqual(saved.messages.map((m) => m.text), ['first question', 'an answer', 'second question', 'an answer', 'third question', 'an answer']);
  await assertClean(assert, page, env);
  await page.close();
});

test('new chat keeps a long conversation whole; delete of the open one leaves a fresh one', async () => {
  const page = await ready();
  await page.evaluate(async () => {
    const p = window.__tolvenmarkPage;
    const msgs = [];
    for (let i = 0; i < 8; i++) msgs.push({ role: i % 2 ? 'ai' : 'you', text: 'm' + i });
    p.setMessages(msgs);
    await p.finishImport('## user\nq0\n## assistant\na0\n## user\nq1\n## assistant\na1\n## user\nq2\n## assistant\na2\n## user\nq3\n## assistant\na3');
  });
  const id = (await state(page)).current.id;
  let downloads = 0;
  page.on('download', () => downloads++);
  await page.click('#newBtn');
  await page.waitForFunction((id) => window.__tolvenmarkPage.composeState.current.id !== id, id);
  const stored = await page.evaluate((id) => JSON.parse(sessionStorage.getItem('__vault'))[id].messages.length, id);
  assert.equal(stored, 8);
  assert.equal(downloads, 0);
  await page.click('.sess');
  await page.waitForFunction((id) => window.__tolvenmarkPage.composeState.current.id === id, id);
  await page.hover('.sess');
  await page.click('.sess .sbtn[title="Delete"]');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.sessions.length === 0);
  const s = await state(page);
  assert.notEqual(s.current.id, id);
  assert.equal(s.messages.length, 0);
  await page.close();
});

test('a conversation that cannot be read says so on opening and leaves the rail; the open one stays', async () => {
  const page = await ready();
  await page.evaluate(() => sessionStorage.setItem('__vault', JSON.stringify({
    good: { id: 'good', title: 'Readable', model: 'm-1', updated: 2, messages: [{ role: 'you', text: 'hi' }] },
    bad: { id: 'bad', title: 'Damaged', model: 'm-1', updated: 1, messages: [] },
  })));
  await page.reload();
  await page.waitForFunction(() => window.__tolvenmarkPage && window.__tolvenmarkPage.started);
  await page.waitForFunction(() => document.querySelectorAll('.sess').length === 2);
  await page.click('.sess >> text=Readable');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.current.id === 'good');
  await page.evaluate(() => { window.__fakeHost.unreadable = ['bad']; });
  await page.click('.sess >> text=Damaged');
  await page.waitForFunction(() => document.querySelectorAll('.sess').length === 1);
  assert.equal(await page.textContent('#price'), 'this conversation cannot be read: wallet decryption failed (wrong key or tampered file); its file is kept as bad.json.unreadable.1');
  assert.match(await page.textContent('#sessions'), /Readable◆ 1 msgs/);
  assert.doesNotMatch(await page.textContent('#sessions'), /Damaged/);
  assert.equal((await state(page)).current.id, 'good');
  await assertClean(assert, page, env);
  await page.close();
});

test('the development database moves into the native store: interrupted, then resumed', async () => {
  // The development bridge (no shell) writes two chats into the browser database.
  const dev = await openPage(env, { host: false });
  await goto(dev, env);
  await dev.evaluate(async () => {
    const { LegacyVault } = await import('/vault.js');
    await LegacyVault.init();
    await LegacyVault.save({ id: 'a', title: 'A', messages: [{ role: 'you', text: 'x' }] });
    await LegacyVault.save({ id: 'b', title: 'B', messages: [] });
  });
  await dev.close();
  // First start in the app: the store refuses "b"; the database stays.
  const p1 = await openPage(env, { init: PREFS, answers: { state: STATE, mixnet_route: LIVE, vault_purge_webdata: null } });
  await p1.addInitScript(STORE);
  await p1.addInitScript(`(() => { const post = window.webkit.messageHandlers.tolvenmark.postMessage;
    window.webkit.messageHandlers.tolvenmark.postMessage = (m) => (m.cmd === 'vault_save' && m.args.session.id === 'b' ? Promise.reject('disk full') : post(m)); })();`);
  const logs = [];
  p1.on('console', (m) => logs.push(m.text()));
  await goto(p1, env);
  await p1.waitForFunction(() => window.__tolvenmarkPage.composeState.sessions.length === 1);
  assert.ok(logs.some((l) => l.includes('[vault] migration incomplete (1 failed, 0 unverified) — IndexedDB kept, retrying next start')), logs.join('\n'));
  assert.ok(await p1.evaluate(async () => (await indexedDB.databases()).some((d) => d.name === 'tolvenmark')));
  // Second start: only "b" is copied, then the database goes.
  await p1.evaluate(() => sessionStorage.setItem('__vault', JSON.stringify({ ...JSON.parse(sessionStorage.getItem('__vault')), a: { id: 'a', title: 'edited since', messages: [], updated: 5 } })));
  const logs2 = [];
  const vault = await p1.evaluate(() => sessionStorage.getItem('__vault'));
  const fresh = await openPage(env, { init: PREFS + 'sessionStorage.setItem("__vault", ' + JSON.stringify(vault) + ');', answers: { state: STATE, mixnet_route: LIVE, vault_purge_webdata: null } });
  await fresh.addInitScript(STORE);
  fresh.on('console', (m) => logs2.push(m.text()));
  await goto(fresh, env);
  await fresh.waitForFunction(() => window.__tolvenmarkPage && window.__tolvenmarkPage.composeState.sessions.length === 2);
  const saves = await fresh.evaluate(() => window.__fakeHost.calls.filter((c) => c.cmd === 'vault_save').map((c) => c.args.session.id));
  assert.deepEqual(saves, ['b']);
  assert.equal(await fresh.evaluate(() => JSON.parse(sessionStorage.getItem('__vault')).a.title), 'edited since');
  await fresh.waitForFunction(async () => !(await indexedDB.databases()).some((d) => d.name === 'tolvenmark'));
  assert.ok(logs2.some((l) => l.includes('[vault] moved 1 chat(s) from IndexedDB into the native vault')), logs2.join('\n'));
  await p1.close();
  await fresh.close();
});

test('a paid answer cut off by the app closing: saved before it was asked, offered for Retry, retried as the same turn', async () => {
  const page = await ready();
  await askCutOff(page, 'how far is the moon?');
  const cmds = await page.evaluate(() => window.__fakeHost.calls.map((c) => c.cmd));
  assert.ok(cmds.indexOf('vault_save') >= 0 && cmds.indexOf('vault_save') < cmds.indexOf('chat'), cmds.join());
  const asked = await page.evaluate(() => window.__fakeHost.calls.find((c) => c.cmd === 'chat').args);
  assert.equal(asked.retry, false);

  await page.reload();
  await page.waitForFunction(() => window.__tolvenmarkPage && window.__tolvenmarkPage.started);
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.currentModel === 'm-1');
  await page.waitForSelector('.sess');
  await page.click('.sess');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages.length === 2);
  assert.equal((await state(page)).messages[1].role, 'err');
  assert.match(await errShown(page), /closed before this answer arrived.*not charged twice/);
  await page.evaluate(() => { window.__fakeHost.answers.chat = { text: 'about 384,400 km' }; window.__fakeHost.calls.length = 0; });
  await page.click('#thread button[data-click="retryMsg"]');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages.some((m) => m.role === 'ai' && m.text === 'about 384,400 km'));
  const again = await page.evaluate(() => window.__fakeHost.calls.find((c) => c.cmd === 'chat').args);
  assert.equal(again.retry, true);
  assert.deepEqual(again.messages, asked.messages);
  assert.equal(again.model, asked.model);
  await assertClean(assert, page, env);
  await page.close();
});

test('a paid answer is saved whole before it is revealed, so an app closed while it reads out keeps it', async () => {
  const page = await ready();
  const whole = 'the moon is far away. '.repeat(60);
  await page.evaluate((text) => {
    window.__fakeHost.answers.chat = { text };
    // What the thread showed when each save left.
    window.__atSave = [];
    const post = window.webkit.messageHandlers.tolvenmark.postMessage;
    window.webkit.messageHandlers.tolvenmark.postMessage = (m) => {
      if (m.cmd === 'vault_save') {
        const live = window.__tolvenmarkPage.composeState.messages;
        // Copied as it leaves, as the real channel does.
        const saved = JSON.parse(JSON.stringify(m.args.session.messages[m.args.session.messages.length - 1]));
        window.__atSave.push({ shown: live[live.length - 1].text, saved });
      }
      return post(m);
    };
  }, whole);
  await page.fill('#input', 'how far is the moon?');
  await page.click('#send');
  await page.waitForFunction(() => window.__atSave.some((s) => s.saved.role === 'ai' && !s.saved.streaming));
  const first = await page.evaluate(() => window.__atSave.find((s) => s.saved.role === 'ai' && !s.saved.streaming));
  assert.equal(first.saved.text, whole);
  assert.ok(first.shown.length < whole.length, 'saved only once revealed: ' + first.shown.length);
  // The app closes now, mid-reveal: the answer is there, nothing to retry.
  await page.reload();
  await page.waitForFunction(() => window.__tolvenmarkPage && window.__tolvenmarkPage.started);
  await page.waitForSelector('.sess');
  await page.click('.sess');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages.length === 2);
  const last = (await state(page)).messages[1];
  assert.equal(last.role, 'ai');
  assert.equal(last.text, whole);
  await page.close();
});

// What the last error in the thread says, its notes and buttons included.
const errShown = (page) => page.evaluate(() => [...document.querySelectorAll('#thread .msg.err')].at(-1).innerText.replace(/\s+/g, ' '));
const reopen = async (page, title) => {
  await page.reload();
  await page.waitForFunction(() => window.__tolvenmarkPage && window.__tolvenmarkPage.started);
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.currentModel === 'm-1');
  await page.waitForFunction((t) => window.__tolvenmarkPage.composeState.sessions.some((s) => s.title.startsWith(t)), title);
  const id = await page.evaluate((t) => window.__tolvenmarkPage.composeState.sessions.find((s) => s.title.startsWith(t)).id, title);
  await page.evaluate((i) => window.__tolvenmarkPage.openSession(i), id);
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages.at(-1)?.role === 'err');
  return errShown(page);
};
const chatCalls = (page) => page.evaluate(() => window.__fakeHost.calls.filter((c) => c.cmd === 'chat').map((c) => c.args));

test('a cut-off paid answer whose question a later paid turn followed still promises a free Retry, and Retry replays it', async () => {
  const page = await ready();
  await askCutOff(page, 'how far is the moon?');
  const [asked] = await chatCalls(page);
  await page.reload();
  await page.waitForFunction(() => window.__tolvenmarkPage && window.__tolvenmarkPage.started);
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.currentModel === 'm-1');
  // Another conversation's paid turn first: the app keeps its request beside the other.
  await page.evaluate(() => { window.__fakeHost.answers.chat = { text: 'sunny' }; });
  await page.fill('#input', 'weather on mars today?');
  await page.click('#send');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages.some((m) => m.role === 'ai' && m.text === 'sunny'));
  const last = await reopen(page, 'how far');
  assert.match(last, /closed before this answer arrived.*not charged twice/);
  await page.evaluate(() => { window.__fakeHost.calls.length = 0; });
  await page.click('#thread button[data-click="retryMsg"]');
  await page.waitForFunction(() => window.__fakeHost.calls.some((c) => c.cmd === 'chat'));
  const [again] = await chatCalls(page);
  assert.equal(again.retry, true);
  assert.equal(again.turn, asked.turn);
  await page.close();
});

test('a Retry after a model switch asks the model the cut-off turn was sent with', async () => {
  const page = await ready();
  await page.fill('#input', 'first question');
  await page.click('#send');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages.some((m) => m.role === 'ai' && m.text === 'an answer'));
  await page.evaluate(() => window.__tolvenmarkPage.selectModelByName('m-2'));
  await askCutOff(page, 'a long question');
  const asked = (await chatCalls(page))[1];
  assert.equal(asked.model, 'm-2');
  const last = await reopen(page, 'first question');
  // The page reopens with the model the next turn uses: the Retry's.
  assert.equal((await state(page)).currentModel, 'm-2');
  assert.match(last, /Retry asks m-2 again with the same request, so it is not charged twice/);
  await page.evaluate(() => { window.__fakeHost.answers.chat = { text: 'the long answer' }; window.__fakeHost.calls.length = 0; });
  await page.click('#thread button[data-click="retryMsg"]');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages.some((m) => m.role === 'ai' && m.text === 'the long answer'));
  const [again] = await chatCalls(page);
  assert.equal(again.model, 'm-2');
  assert.equal(again.retry, true);
  assert.equal(again.turn, asked.turn);
  assert.equal(again.free, false);
  const answer = (await state(page)).messages.at(-1);
  assert.equal(answer.model, 'm-2');
  await page.close();
});

test('an answer that arrived is let go by the native side only once it is stored: closed before, its Retry is free', async () => {
  const page = await ready();
  await page.evaluate(() => {
    window.__fakeHost.answers.chat = () => {
      window.__fakeHost.failSave = 'disk full';
      return { text: 'the answer' };
    };
  });
  await page.fill('#input', 'how far is the moon?');
  await page.click('#send');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages.some((m) => m.role === 'ai' && m.text === 'the answer'));
  await page.waitForFunction(() => !window.__tolvenmarkPage.composeState.busy);
  assert.equal(await page.evaluate(() => window.__fakeHost.calls.filter((c) => c.cmd === 'chat_stored').length), 0);
  // Closed with the answer not on disk: the request is still kept, so Retry replays it.
  const last = await reopen(page, 'how far');
  assert.match(last, /closed before this answer arrived.*not charged twice/);
  const turn = (await state(page)).messages[0].turn;
  await page.click('#thread .msg.err button[data-click="retryMsg"]');
  // The replay's answer (the reloaded host's own).
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages.some((m) => m.role === 'ai' && m.text === 'an answer'));
  const retried = await chatCalls(page);
  assert.equal(retried.length, 1);
  assert.equal(retried[0].retry, true);
  assert.equal(retried[0].turn, turn);
  // Stored this time: the native side hears so after the save that holds the answer.
  await page.waitForFunction(() => window.__fakeHost.calls.some((c) => c.cmd === 'chat_stored'));
  const order = await page.evaluate(() => window.__fakeHost.calls.filter((c) => c.cmd === 'chat_stored' || c.cmd === 'vault_save')
    .map((c) => (c.cmd === 'chat_stored' ? 'stored ' + c.args.turn : c.args.session.messages.some((m) => m && m.role === 'ai' && m.text === 'an answer') ? 'answer saved' : 'saved')));
  const at = order.indexOf('stored ' + turn);
  assert.ok(at > 0 && order.slice(0, at).includes('answer saved'), order.join(', '));
  assert.equal(await page.evaluate((t) => window.__fakeHost.kept[t] || null, turn), null);
  await page.close();
});

test('a Retry stopped by the provider terms keeps the question in the thread and its saved copy', async () => {
  const others = { ...STATE, models: [...STATE.models, { model: 'm-3', vendor: 'OtherCo', kind: 'text' }] };
  const page = await ready({ state: others });
  await page.evaluate(() => { window.__fakeHost.answers.chat = { error: 'no reply from the mixnet in time — reconnecting on the next attempt' }; });
  await page.fill('#input', 'how far is the moon?');
  await page.click('#send');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages[1]?.role === 'err');
  // Nothing kept for it any more, and a question saved before questions
  // recorded their model: asked anew, it goes to the picker's model, whose
  // provider's terms are not accepted yet.
  await page.evaluate(() => {
    for (const k of Object.keys(window.__fakeHost.kept)) delete window.__fakeHost.kept[k];
    delete window.__tolvenmarkPage.composeState.messages[0].model;
    window.__tolvenmarkPage.selectModelByName('m-3');
    window.__fakeHost.calls.length = 0;
  });
  await page.click('#thread button[data-click="retryMsg"]');
  await page.waitForFunction(() => /Ask again/.test(document.querySelector('#thread button[data-click="retryMsg"]')?.textContent || ''));
  await page.click('#thread button[data-click="retryMsg"]');
  await page.waitForFunction(() => /accept the provider/.test(document.getElementById('price')?.textContent || ''));
  const roles = (await state(page)).messages.map((m) => m.role + ':' + (m.role === 'you' ? m.text : ''));
  assert.deepEqual(roles, ['you:how far is the moon?', 'err:']);
  assert.deepEqual(await chatCalls(page), []);
  // A save now (the app closes, another chat opens) still has it.
  await page.evaluate(() => window.__tolvenmarkPage.persist('how far is the moon?'));
  const saved = await page.evaluate(() => Object.values(JSON.parse(sessionStorage.getItem('__vault')))[0].messages.map((m) => m.role));
  assert.deepEqual(saved, ['you', 'err']);
  // The Retry's leave to skip the privacy guard went with it: the next
  // message the user types is guarded.
  await page.click('#termsScrim button:has-text("Decline")');
  await page.evaluate(() => window.__tolvenmarkPage.selectModelByName(window.__tolvenmarkPage.composeState.models[0]));
  await page.fill('#input', 'my card is 4111 1111 1111 1111');
  await page.click('#send');
  await page.waitForFunction(() => document.getElementById('guardScrim').classList.contains('open'));
  assert.deepEqual(await chatCalls(page), []);
  await page.close();
});


test('Dismiss, another paid turn, then Retrieve replays the dismissed question; gone, the button says it pays again', async () => {
  const page = await ready();
  await page.evaluate(() => {
    const host = window.__fakeHost;
    host.answers.chat = () => new Promise((_, reject) => { host.cut = reject; });
    host.answers.cancel_chat = () => { host.cut('cancelled — the request already left for the mixnet and may still be processed; Retry replays it without a second charge'); return null; };
    host.answers.state = { ...host.answers.state, balance: 4321, held: 0 };
  });
  await page.fill('#input', 'a long question');
  await page.click('#send');
  await page.waitForFunction(() => window.__fakeHost.calls.some((c) => c.cmd === 'chat'));
  const [asked] = await chatCalls(page);
  await page.click('#thread button[data-click="cancelMsg"]');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages[1]?.dismissFailed === true);
  assert.equal(await page.textContent('#price'), 'dismissed — already billed');
  await page.waitForFunction(() => /4,321/.test(document.getElementById('bal').textContent));
  await page.evaluate(() => { window.__fakeHost.answers.chat = { text: 'short answer', balance: 4000 }; });
  await page.fill('#input', 'short');
  await page.click('#send');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages.some((m) => m.text === 'short answer'));
  await page.evaluate(() => {
    window.__fakeHost.answers.chat = { text: 'the long answer', usage: { inputTokens: 1504, outputTokens: 1506, billing: { priceKelvo: 1107, model: 'm-1', pricingVersion: 'v1' } } };
    window.__fakeHost.calls.length = 0;
  });
  await page.click('#thread button[data-click="retrieveMsg"]');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages.some((m) => m.text === 'the long answer'));
  const [again] = await chatCalls(page);
  assert.equal(again.retry, true);
  assert.equal(again.turn, asked.turn);
  assert.equal(again.model, asked.model);
  // In its own place, asked with the history before it, and said to be
  // billed when first asked, not now.
  assert.deepEqual((await state(page)).messages.map((m) => m.text), ['a long question', 'the long answer', 'short', 'short answer']);
  assert.deepEqual(again.messages.map((m) => m.content), ['a long question']);
  assert.match(await page.evaluate(() => document.querySelectorAll('#thread .msg')[1].innerText), /billed earlier/);
  assert.equal(await page.textContent('#price'), 'billed earlier · 1,107 KELVO');
  const saved = await page.evaluate(() => Object.values(JSON.parse(sessionStorage.getItem('__vault')))[0].messages.map((m) => m.text));
  assert.deepEqual(saved, ['a long question', 'the long answer', 'short', 'short answer']);

  // The app no longer keeps the request: the button says so before it asks.
  await page.evaluate(() => {
    const host = window.__fakeHost;
    host.answers.chat = () => new Promise((_, reject) => { host.cut = reject; });
  });
  await page.fill('#input', 'another long one');
  await page.click('#send');
  await page.waitForFunction(() => window.__fakeHost.calls.filter((c) => c.cmd === 'chat').length === 2);
  await page.click('#thread button[data-click="cancelMsg"]');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages.at(-1)?.dismissFailed === true);
  await page.evaluate(() => { for (const k of Object.keys(window.__fakeHost.kept)) delete window.__fakeHost.kept[k]; window.__fakeHost.calls.length = 0; });
  const button = page.locator('#thread button[data-click="retrieveMsg"]');
  await button.click();
  await page.waitForFunction(() => /Ask again/.test(document.querySelector('#thread button[data-click="retrieveMsg"]')?.textContent || ''));
  assert.match(await button.getAttribute('title'), /charged again/);
  assert.deepEqual(await chatCalls(page), []);
  await page.close();
});

// Saves played as the real channel does them, copied as they leave; the
// next `holdNext` of them wait until window.__fakeHost.release(). At each
// chat call the number of saves still on their way and whether the stored
// conversation holds the question under the chat's turn are noted.
const SAVE_WATCH = () => {
  const w = window.webkit.messageHandlers.tolvenmark;
  const post = w.postMessage;
  const h = window.__fakeHost;
  h.open = 0;
  h.holdNext = 0;
  h.held = [];
  h.atChat = [];
  h.release = () => h.held.splice(0).forEach((go) => go());
  const stored = (turn) => Object.values(JSON.parse(sessionStorage.getItem('__vault') || '{}'))
    .some((s) => s.messages.some((m) => m.role === 'you' && m.turn === turn));
  w.postMessage = (m) => {
    if (m.cmd === 'chat') h.atChat.push({ open: h.open, stored: stored(m.args.turn) });
    if (m.cmd !== 'vault_save') return post(m);
    const copy = JSON.parse(JSON.stringify(m));
    h.open++;
    const go = () => post(copy).finally(() => { h.open--; });
    if (h.holdNext > 0) {
      h.holdNext--;
      return new Promise((resolve, reject) => h.held.push(() => go().then(resolve, reject)));
    }
    return go();
  };
};

test('a paid question is on disk with its turn, every earlier save landed, before its chat call', async () => {
  const page = await ready();
  await page.evaluate(SAVE_WATCH);
  // The first turn fails; the save that records its error is held open.
  await page.evaluate(() => {
    const h = window.__fakeHost;
    h.answers.chat = () => { h.holdNext = 1; return { error: 'busy — try again in a moment' }; };
  });
  await page.fill('#input', 'first question');
  await page.click('#send');
  await page.waitForFunction(() => window.__fakeHost.held.length === 1);
  await page.evaluate(() => { window.__fakeHost.answers.chat = { text: 'an answer' }; });
  await page.fill('#input', 'second question');
  await page.click('#send');
  // The second question's save lands; its chat waits for the held one.
  await page.waitForTimeout(300);
  const early = await page.evaluate(() => window.__fakeHost.atChat.slice(1));
  assert.deepEqual(early, [], 'chat called while an earlier save was on its way');
  await page.evaluate(() => window.__fakeHost.release());
  await page.waitForFunction(() => window.__fakeHost.atChat.length === 2);
  assert.deepEqual(await page.evaluate(() => window.__fakeHost.atChat), [{ open: 0, stored: true }, { open: 0, stored: true }]);
  // Its own save held open holds the chat call back as well.
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages.some((m) => m.text === 'an answer'));
  await page.evaluate(() => { window.__fakeHost.holdNext = 1; });
  await page.fill('#input', 'third question');
  await page.click('#send');
  await page.waitForFunction(() => window.__fakeHost.held.length === 1);
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => window.__fakeHost.atChat.length), 2);
  await page.evaluate(() => window.__fakeHost.release());
  await page.waitForFunction(() => window.__fakeHost.atChat.length === 3);
  assert.deepEqual(await page.evaluate(() => window.__fakeHost.atChat[2]), { open: 0, stored: true });
  await assertClean(assert, page, env);
  await page.close();
});

test('a failed paid turn whose request the app let go: the server\'s text, the charge said first, asked anew only by the button that says so', async () => {
  const page = await ready();
  // The server refuses the request; the native side lets it go.
  await page.evaluate(() => {
    const h = window.__fakeHost;
    h.answers.chat = (a) => { delete h.kept[a.turn]; return { error: 'busy — try again in a moment' }; };
  });
  await page.fill('#input', 'how far is the moon?');
  await page.click('#send');
  await page.waitForFunction(() => /Ask again/.test(document.querySelector('#thread button[data-click="retryMsg"]')?.textContent || ''));
  const shown = await errShown(page);
  assert.match(shown, /^error busy — try again in a moment /);
  assert.match(shown, /Ask again asks m-1 anew and is charged at its price\. ↻ Ask again \(charged again\)$/);
  const [asked] = await chatCalls(page);
  // The knowing press asks again, of the model the question was asked with.
  await page.evaluate(() => {
    window.__tolvenmarkPage.selectModelByName('m-2');
    window.__fakeHost.answers.chat = { text: 'about 384,400 km' };
    window.__fakeHost.calls.length = 0;
  });
  await page.click('#thread button[data-click="retryMsg"]');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages.some((m) => m.text === 'about 384,400 km'));
  const [again] = await chatCalls(page);
  assert.deepEqual([again.model, again.free, again.turn], ['m-1', false, asked.turn]);

  // A failure whose request is kept promises a free Retry; gone by the time
  // of the press, the press only says so.
  await page.evaluate(() => { window.__fakeHost.answers.chat = { error: 'no reply from the mixnet in time — reconnecting on the next attempt' }; });
  await page.fill('#input', 'and the sun?');
  await page.click('#send');
  await page.waitForFunction(() => /not charged twice/.test(document.querySelector('#thread .msg.err')?.innerText || ''));
  await page.evaluate(() => { for (const k of Object.keys(window.__fakeHost.kept)) delete window.__fakeHost.kept[k]; window.__fakeHost.calls.length = 0; });
  await page.click('#thread button[data-click="retryMsg"]');
  await page.waitForFunction(() => /Ask again/.test(document.querySelector('#thread button[data-click="retryMsg"]')?.textContent || ''));
  assert.deepEqual((await chatCalls(page)), []);
  assert.doesNotMatch(await errShown(page), /not charged twice/);

  // A request the native side could not keep never left: a plain Retry.
  await page.evaluate(() => {
    const h = window.__fakeHost;
    h.answers.chat = (a) => { delete h.kept[a.turn]; return { error: 'the paid request could not be kept on this device, so it was not sent and nothing was charged: disk full' }; };
  });
  await page.fill('#input', 'and mars?');
  await page.click('#send');
  await page.waitForFunction(() => /disk full/.test([...document.querySelectorAll('#thread .msg.err')].at(-1)?.innerText || ''));
  await page.waitForTimeout(100);
  assert.match(await errShown(page), /nothing was charged: disk full ↻ Retry$/);
  await assertClean(assert, page, env);
  await page.close();
});

test('a promise saved with the conversation is asked again at the next opening: gone, the note and button say a press is charged', async () => {
  const page = await ready();
  await askCutOff(page, 'how far is the moon?');
  assert.match(await reopen(page, 'how far'), /not charged twice/);
  // One more question saves the conversation with the promise in it; then
  // the app lets the request go.
  await page.evaluate(() => { window.__fakeHost.answers.chat = { text: 'sunny' }; });
  await page.fill('#input', 'and the sun?');
  await page.click('#send');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages.some((m) => m.text === 'sunny'));
  await page.evaluate(() => { for (const k of Object.keys(window.__fakeHost.kept)) delete window.__fakeHost.kept[k]; sessionStorage.setItem('__kept', '{}'); });
  await page.reload();
  await page.waitForFunction(() => window.__tolvenmarkPage && window.__tolvenmarkPage.started);
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.currentModel === 'm-1');
  await page.waitForSelector('.sess');
  await page.click('.sess');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages.length === 4);
  // Asked again, not read from the save: the button says what a press costs.
  const shown = await errShown(page);
  assert.doesNotMatch(shown, /not charged twice/);
  assert.match(shown, /closed before this answer arrived\. The app no longer keeps its request: Ask again asks m-1 anew and is charged at its price\. ↻ Ask again \(charged again\)/);
  assert.deepEqual(await chatCalls(page), []);
  await page.close();
});

test('a question cut off before its request was kept, after a model switch: reopened on its model, asked of it', async () => {
  const page = await ready();
  await page.fill('#input', 'first question');
  await page.click('#send');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages.some((m) => m.text === 'an answer'));
  await page.evaluate(() => window.__tolvenmarkPage.selectModelByName('m-2'));
  // The app closes before the native side kept the request.
  await page.evaluate(() => {
    const h = window.__fakeHost;
    h.answers.chat = (a) => { delete h.kept[a.turn]; sessionStorage.setItem('__kept', JSON.stringify(h.kept)); return new Promise(() => {}); };
  });
  await page.fill('#input', 'a long question');
  await page.click('#send');
  await page.waitForFunction(() => window.__fakeHost.calls.filter((c) => c.cmd === 'chat').length === 2);
  const last = await reopen(page, 'first question');
  assert.equal((await state(page)).currentModel, 'm-2');
  assert.match(last, /Ask again asks m-2 anew and is charged at its price/);
  await page.evaluate(() => {
    window.__tolvenmarkPage.selectModelByName('m-1');
    window.__fakeHost.answers.chat = { text: 'the long answer' };
    window.__fakeHost.calls.length = 0;
  });
  await page.click('#thread button[data-click="retryMsg"]');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages.some((m) => m.text === 'the long answer'));
  const [again] = await chatCalls(page);
  assert.deepEqual([again.model, again.free], ['m-2', false]);
  // An imported conversation opens on the model it names.
  const md = '---\nschema: tolvenmark/handover@1\ncreated: 2026-01-02T03:04:05.000Z\nmodel: m-1\ntitle: x\n---\n## user\n\nq\n\n## assistant\n\na\n';
  await page.setInputFiles('#importFile', { name: 'handover.md', mimeType: 'text/markdown', buffer: Buffer.from(md) });
  await page.waitForFunction(() => document.getElementById('price').textContent === 'imported ✓');
  assert.equal((await state(page)).currentModel, 'm-1');
  await page.close();
});

test('a conversation deleted while its save is on its way stays deleted', async () => {
  const page = await ready();
  await page.evaluate(SAVE_WATCH);
  await page.fill('#input', 'first question');
  await page.click('#send');
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.messages.some((m) => m.text === 'an answer'));
  await page.evaluate(() => { window.__fakeHost.holdNext = 1; window.__tolvenmarkPage.persist('first question'); });
  await page.waitForFunction(() => window.__fakeHost.held.length === 1);
  const id = (await state(page)).current.id;
  await page.evaluate((id) => { window.deleteSession(id); }, id);
  await page.waitForTimeout(100);
  await page.evaluate(() => window.__fakeHost.release());
  await page.waitForFunction(() => window.__fakeHost.open === 0);
  await page.waitForTimeout(100);
  assert.equal(await page.evaluate((id) => id in JSON.parse(sessionStorage.getItem('__vault')), id), false);
  await page.close();
});

test('a note saved by an earlier version with its promise in the text is asked again when opened', async () => {
  const old = { id: 'old', title: 'how far', model: 'm-1', messages: [
    { role: 'you', text: 'how far is the moon?', turn: 't-old' },
    { role: 'err', text: 'The app closed before this answer arrived. Retry asks m-1 again with the same request, so it is not charged twice.', retry: { text: 'how far is the moon?' } },
  ] };
  const page = await openPage(env, { init: PREFS + `sessionStorage.setItem('__vault', ${JSON.stringify(JSON.stringify({ old }))});`,
    answers: { state: STATE, mixnet_route: LIVE, vault_purge_webdata: null } });
  await page.addInitScript(STORE);
  await page.addInitScript(KEEPER);
  await goto(page, env);
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.currentModel === 'm-1');
  await page.evaluate(() => window.__tolvenmarkPage.openSession('old'));
  await page.waitForFunction(() => window.__fakeHost.calls.some((c) => c.cmd === 'chat_kept' && c.args.turn === 't-old'));
  const shown = await errShown(page);
  assert.doesNotMatch(shown, /not charged twice/);
  assert.match(shown, /^error The app closed before this answer arrived\. The app no longer keeps its request: .* ↻ Ask again \(charged again\)$/);
  await page.close();
});
