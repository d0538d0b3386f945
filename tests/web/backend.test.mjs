// backend.js under node: a stubbed window and location stand in for the
// shell object and the development server.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Backend, isNativeHost, hostInvoke } from '../../web/backend.js';

// A fake shell: records commands, answers from a table, emits events.
function fakeShell(answers = {}) {
  const calls = [];
  const listeners = new Map();
  const log = [];
  const invoke = async (cmd, args) => {
    calls.push({ cmd, args });
    const a = answers[cmd];
    if (a instanceof Error) throw a.message; // the shell rejects with the text itself
    return typeof a === 'function' ? a(args) : a;
  };
  const listen = async (name, fn) => {
    log.push('listen ' + name);
    listeners.set(name, fn);
    return () => {
      log.push('unlisten ' + name);
      listeners.delete(name);
    };
  };
  const emit = (name, payload) => listeners.get(name) && listeners.get(name)({ payload });
  return { calls, log, listeners, emit, api: { core: { invoke }, invoke, event: { listen } } };
}

function setHost(shell, protocol = 'tolvenmark:') {
  globalThis.window = shell ? { __TOLVENMARK__: shell.api } : {};
  globalThis.location = { protocol };
}

beforeEach(() => {
  delete globalThis.fetch;
  setHost(null, 'tolvenmark:');
});

test('host choice: native with a shell, development only on http(s), else refused', async () => {
  setHost(null, 'tolvenmark:');
  assert.equal(hostInvoke(), null);
  assert.equal(isNativeHost(), true); // the app's own scheme, shell not ready
  await assert.rejects(Backend.accountDelete(true), { message: "the app's command bridge is not ready — try again" });

  setHost(null, 'http:');
  assert.equal(isNativeHost(), false);
  globalThis.fetch = async () => new Response('{"dev":1}', { status: 200 });
  assert.deepEqual(await Backend.state(), { dev: 1 });

  // Injected late: the very next call goes native.
  const shell = fakeShell({ state: { native: 1 } });
  globalThis.window = { __TOLVENMARK__: shell.api };
  assert.equal(isNativeHost(), true);
  assert.deepEqual(await Backend.state(), { native: 1 });
  assert.deepEqual(shell.calls, [{ cmd: 'state', args: {} }]);

  // Only the internal object.
  const inner = fakeShell({ state: 7 });
  globalThis.window = { __TOLVENMARK_INTERNALS__: { invoke: inner.api.invoke } };
  assert.equal(await Backend.state(), 7);
});

test('argument shaping of the native commands', async () => {
  const cases = [
    [() => Backend.appResumed(-5), 'app_resumed', { hiddenMs: 0, force: false }],
    [() => Backend.appResumed(1234.6), 'app_resumed', { hiddenMs: 1235, force: false }],
    [() => Backend.appResumed(), 'app_resumed', { hiddenMs: 0, force: false }],
    [() => Backend.appResumed(10, 1), 'app_resumed', { hiddenMs: 10, force: true }],
    [() => Backend.vaultSave({ id: 's' }, '1700000000'), 'vault_save', { session: { id: 's' }, updated: null }],
    [() => Backend.vaultSave({ id: 's' }, 17), 'vault_save', { session: { id: 's' }, updated: 17 }],
    [() => Backend.accountNew(), 'account_new', { force: false }],
    [() => Backend.accountRestore('w', 'yes'), 'account_restore', { mnemonic: 'w', force: true }],
    [() => Backend.invoice(5, 'card'), 'invoice', { usd: 5, method: 'card', testnet: false }],
    [() => Backend.saveImage('AAAA', 'a.jpg', 'image/png'), 'save_image', { data: 'AAAA', filename: 'a.jpg' }],
    [() => Backend.setMixnetPerf(193, 15, 19, true), 'set_mixnet_perf', { coverMs: 193, mixMs: 15, sendMs: 19, continuous: true }],
    [() => Backend.setEntryGateway(null), 'set_entry_gateway', { id: null }],
  ];
  for (const [run, cmd, args] of cases) {
    const shell = fakeShell();
    setHost(shell);
    await run();
    assert.deepEqual(shell.calls, [{ cmd, args }], cmd);
  }
});

test('a command failure rejects with its text; credit refuses in the app', async () => {
  const shell = fakeShell({ state: new Error('not available in this build') });
  setHost(shell);
  await assert.rejects(Backend.state(), { message: 'not available in this build' });
  await assert.rejects(Backend.credit(5), { message: 'this build uses real payments — pick an amount to raise an invoice' });
  assert.deepEqual(shell.calls.map((c) => c.cmd), ['state']);
});

async function runChat(text, withPhase = true) {
  const shell = fakeShell({ chat: text instanceof Error ? text : { text, usage: {} } });
  setHost(shell);
  const seen = [];
  const handlers = {
    onDelta: (d) => seen.push(['delta', d]),
    onDone: (a) => seen.push(['done', a]),
    onError: (m) => seen.push(['error', m]),
  };
  if (withPhase) handlers.onPhase = (p) => seen.push(['phase', p]);
  await Backend.chat({ model: 'm', messages: [], thinkingBudget: 'x', imageSize: 3, free: 1 }, handlers);
  return { shell, seen };
}

test('chat reveals the answer in slices and unsubscribes', async () => {
  const sizes = async (n) => (await runChat('x'.repeat(n))).seen.filter((s) => s[0] === 'delta').map((s) => s[1].length);
  assert.deepEqual(await sizes(100), [24, 24, 24, 24, 4]);
  assert.deepEqual(await sizes(4000), new Array(40).fill(100));

  const { shell, seen } = await runChat('');
  assert.deepEqual(seen.map((s) => s[0] + ':' + (typeof s[1] === 'string' ? s[1] : '')), ['phase:receiving', 'done:']);
  assert.deepEqual(shell.calls[0].args, {
    model: 'm', messages: [], maxTokens: undefined, free: true, live: false,
    thinkingBudget: null, bigReply: false, retry: false, imageSize: null, turn: null,
  });
  assert.deepEqual(shell.log, [
    'listen chat-sent', 'listen chat-redeeming', 'listen image-progress', 'listen chat-route', 'listen chat-waiting',
    'unlisten chat-sent', 'unlisten chat-redeeming', 'unlisten image-progress', 'unlisten chat-route', 'unlisten chat-waiting',
  ]);
});

test('chat failure: one onError, all five subscriptions removed', async () => {
  const { shell, seen } = await runChat(new Error('mixnet not connected — please retry'));
  assert.deepEqual(seen, [['error', 'mixnet not connected — please retry']]);
  assert.equal(shell.log.filter((l) => l.startsWith('unlisten')).length, 5);
  assert.equal(shell.listeners.size, 0);
});

test('chat phases come from the native events; a throwing callback is swallowed', async () => {
  let release;
  const shell = fakeShell({ chat: () => new Promise((r) => (release = r)) });
  setHost(shell);
  const phases = [];
  const done = Backend.chat({}, {
    onPhase: (p, info) => {
      phases.push(info ? [p, info] : p);
      if (p === 'sent') throw new Error('bad handler');
    },
    onDelta() {},
    onDone() {},
    onError() {},
  });
  while (!release) await new Promise((r) => setTimeout(r, 1));
  shell.emit('chat-route');
  shell.emit('chat-sent');
  shell.emit('chat-sent');
  shell.emit('image-progress', { done: 1, total: 2 });
  shell.emit('chat-redeeming');
  shell.emit('chat-waiting');
  release(null);
  await done;
  assert.deepEqual(phases, ['route', 'sent', 'sent', ['image', { done: 1, total: 2 }], 'redeeming', 'waiting', 'receiving']);
});

test('events without a listen function: nothing subscribed, the call goes on', async () => {
  const shell = fakeShell({ chat: { text: 'hi' } });
  globalThis.window = { __TOLVENMARK__: { core: shell.api.core } };
  const seen = [];
  await Backend.chat({}, { onPhase: (p) => seen.push(p), onDelta: (d) => seen.push(d), onDone: () => seen.push('done'), onError: () => {} });
  assert.deepEqual(seen, ['receiving', 'hi', 'done']);
  const off = await Backend.onMixnetPhase(() => {});
  assert.equal(typeof off, 'function');
});

test('upload pipeline forwards progress and unsubscribes after a failure', async () => {
  const shell = fakeShell({
    upload_pipeline: () => {
      shell.emit('upload-progress', { sent: 1 });
      throw new Error('upload failed');
    },
  });
  setHost(shell);
  const got = [];
  await assert.rejects(Backend.uploadPipeline('u', 3, (p) => got.push(p)), { message: 'upload failed' });
  assert.deepEqual(got, [{ sent: 1 }]);
  assert.deepEqual(shell.calls[0].args, { uploadId: 'u', chunks: 3 });
  assert.deepEqual(shell.log, ['listen upload-progress', 'unlisten upload-progress']);
});

// The development bridge over a recorded fetch.
function devServer(respond) {
  const requests = [];
  globalThis.fetch = async (path, init = {}) => {
    requests.push({ path, method: init.method, headers: init.headers, body: init.body });
    return respond(path, init);
  };
  setHost(null, 'http:');
  return requests;
}

test('development bridge: requests, bodies and errors', async () => {
  const reqs = devServer((path) => {
    if (path === '/api/state') return new Response('not json', { status: 200 });
    if (path === '/api/collect') return new Response('{"error":"nothing to collect"}', { status: 409 });
    if (path === '/api/redeem') return new Response('<html>', { status: 502 });
    return new Response('{"ok":true}');
  });
  assert.deepEqual(await Backend.state(), {});
  await Backend.accountNew();
  await Backend.accountDelete(true);
  await Backend.invoiceStatus('a/b c');
  await assert.rejects(Backend.collect(), { message: 'nothing to collect' });
  await assert.rejects(Backend.redeem(), { message: 'HTTP 502' });
  assert.deepEqual(reqs.map((r) => [r.method, r.path, r.body]), [
    ['GET', '/api/state', undefined],
    ['POST', '/api/account/new', '{}'],
    ['POST', '/api/account/delete', '{"force":true}'],
    ['GET', '/api/invoice/a%2Fb%20c', undefined],
    ['POST', '/api/collect', undefined],
    ['POST', '/api/redeem', undefined],
  ]);
  assert.deepEqual(reqs[1].headers, { 'content-type': 'application/json' });
  assert.equal(reqs[0].headers, undefined);
  // Fixed development answers.
  assert.deepEqual(await Backend.mixnetRoute(), { entry: null, exit: null, chosen: null });
  assert.deepEqual(await Backend.appResumed(5), { action: 'alive', ms: 0 });
  await assert.rejects(Backend.vaultList(), { message: 'the native vault exists only in the application' });
  await assert.rejects(Backend.uploadPipeline('u', 1), { message: 'no chunked upload in dev' });
});

function streamOf(parts, status = 200) {
  const enc = new TextEncoder();
  return new Response(new ReadableStream({
    start(c) {
      for (const p of parts) c.enqueue(enc.encode(p));
      c.close();
    },
  }), { status });
}

async function devChat(respond) {
  devServer(respond);
  const seen = [];
  await Backend.chat({ model: 'm' }, {
    onPhase: (p) => seen.push(['phase', p]),
    onDelta: (d) => seen.push(['delta', d]),
    onDone: (e) => seen.push(['done', e]),
    onError: (m) => seen.push(['error', m]),
  });
  return seen;
}

test('development stream: events in order, stray and broken lines skipped', async () => {
  const seen = await devChat(() => streamOf([
    'data: {"delta":"Hel"}\n: keep-alive\n',
    'data: {"del', 'ta":"lo"}\ndata: {broken}\n',
    'data: {"done":true}\n',
  ]));
  assert.deepEqual(seen, [
    ['phase', 'sent'], ['phase', 'receiving'], ['delta', 'Hel'], ['delta', 'lo'], ['done', { done: true }],
  ]);
});

test('development stream failures each call onError once', async () => {
  const cases = [
    [() => { throw new TypeError('fetch failed'); }, 'backend unreachable — is the dev server up?'],
    [() => new Response('{"error":"no model"}', { status: 400 }), 'no model'],
    [() => new Response('', { status: 500 }), 'error 500'],
    [() => streamOf(['data: {"delta":"a"}\n', 'data: {"error":"quota"}\n', 'data: {"done":true}\n']), 'quota'],
    [() => streamOf(['data: {"delta":"a"}\n']), 'the development stream ended without an answer'],
  ];
  for (const [respond, text] of cases) {
    const seen = await devChat(respond);
    const errors = seen.filter((s) => s[0] === 'error');
    assert.deepEqual(errors, [['error', text]], text);
    assert.equal(seen.filter((s) => s[0] === 'done').length, 0);
  }
});

test('development pending list lives in local storage', async () => {
  setHost(null, 'https:');
  const store = new Map();
  globalThis.localStorage = { getItem: (k) => (store.has(k) ? store.get(k) : null), setItem: (k, v) => store.set(k, String(v)) };
  assert.deepEqual(await Backend.pendingLoad(), []);
  store.set('kelvo.pending', '{bad');
  assert.deepEqual(await Backend.pendingLoad(), []);
  await Backend.pendingSave([{ id: 'i1' }]);
  assert.deepEqual(await Backend.pendingLoad(), [{ id: 'i1' }]);
  globalThis.localStorage = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('full'); } };
  assert.deepEqual(await Backend.pendingLoad(), []);
  await Backend.pendingSave([]);
  delete globalThis.localStorage;
});
