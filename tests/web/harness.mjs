// Shared page-test harness: the development server, Debian's chromium
// through playwright-core, the fake shell (A1's own bridge.js over a stub
// message handler), and the guards every test runs under: no request off
// loopback, no security-policy violation.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { startServer, repoRoot } from '../../tools/devserver/server.mjs';

export const CHROMIUM = process.env.TOLVENMARK_CHROMIUM || '/usr/bin/chromium';
export const haveChromium = fs.existsSync(CHROMIUM);
export const bridgeJs = fs.readFileSync(path.join(repoRoot, 'src/shell/gtk/bridge.js'), 'utf8');
// The page as a deployment's build packs it, with an official server; the
// source's own placeholder packs none.
export const DEPLOYED_SERVER = 'DepLoyedServerKey1.DepLoyedEncKey2@DepLoyedGateway3';
export const shotDir = process.env.TOLVENMARK_SHOT_DIR || path.join(repoRoot, 'build', 'web-shots');

const LAUNCH_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Records violations from the first script on, in the page and on the
// console, where the harness collects them for every test.
const VIOLATION = '__tolvenmark_policy_violation__ ';
const GUARD_SCRIPT = `(() => {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    const text = e.violatedDirective + ' ' + e.blockedURI;
    window.__violations.push(text);
    console.log(${JSON.stringify(VIOLATION)} + text);
  });
})();`;

// The stub WebKit channel the shell's bridge.js posts to: answers from a
// table, every command recorded.
const FAKE_HOST = `(() => {
  const host = window.__fakeHost = {
    calls: [],
    answers: Object.assign({
      state: { error: 'not available in this build' },
      set_mixnet_perf: {},
      mixnet_route: { entry: null, exit: null, chosen: null, live: false },
      app_resumed: { action: 'alive', ms: 0 },
    }, JSON.parse(sessionStorage.getItem('__fakeAnswers') || '{}')),
  };
  window.webkit = { messageHandlers: { tolvenmark: { postMessage(m) {
    host.calls.push(m);
    const settle = (a) => {
      if (a && typeof a === 'object' && typeof a.error === 'string') return Promise.reject(a.error);
      return Promise.resolve(a === undefined ? null : a);
    };
    // A function plays a stateful peer: called with the arguments, its
    // result (or promise of one) is the answer.
    const a = host.answers[m.cmd];
    if (typeof a === 'function') return Promise.resolve().then(() => a(m.args)).then(settle);
    return settle(a);
  } } } };
})();`;

// A second browser for contexts the shared one cannot give (a touch screen).
export async function launchBrowser(extraArgs = []) {
  if (!haveChromium) throw new Error(CHROMIUM + ' is missing: scripts/setup installs chromium');
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...LAUNCH_ARGS, ...extraArgs] });
}

// Off-loopback requests of a context made outside launch() are refused and
// recorded on `env` like those of the shared one.
export async function guardContext(context, env) {
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url());
    if ((u.protocol === 'http:' || u.protocol === 'https:' || u.protocol === 'ws:' || u.protocol === 'wss:') && u.hostname !== '127.0.0.1') {
      env.offLoopback.push(u.href);
      return route.abort();
    }
    return route.continue();
  });
}

export async function launch() {
  if (!haveChromium) throw new Error(CHROMIUM + ' is missing: scripts/setup installs chromium');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvenmark-chromium-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: CHROMIUM,
    headless: true,
    args: LAUNCH_ARGS,
    viewport: { width: 1280, height: 800 },
  });
  const offLoopback = [];
  const violations = [];
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url());
    if ((u.protocol === 'http:' || u.protocol === 'https:' || u.protocol === 'ws:' || u.protocol === 'wss:') &&
        u.hostname !== '127.0.0.1') {
      offLoopback.push(u.href);
      return route.abort();
    }
    return route.continue();
  });
  const server = await startServer({ port: 0, cardDomain: 'mollie.com', serverAddress: DEPLOYED_SERVER });
  return {
    context,
    server,
    offLoopback,
    violations,
    async close() {
      await context.close();
      await server.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The browser a test file shares: launched before its first test (failing
// at once without chromium), closed after its last, its guards checked after
// every test. The object returned is that environment once the tests run.
export function useBrowser() {
  const env = {};
  before(async () => {
    Object.assign(env, await launch());
  });
  after(async () => {
    if (env.close) await env.close();
  });
  afterEach(() => checkGuards(assert, env.context ? env : undefined));
  return env;
}

// A fresh page; `host` true puts the fake shell in before any script.
export async function openPage(env, { host = true, width = 1280, height = 800, clock = false, init = '', answers } = {}) {
  const page = await env.context.newPage();
  await page.setViewportSize({ width, height });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.text().startsWith(VIOLATION)) env.violations.push(m.text().slice(VIOLATION.length));
  });
  await page.addInitScript(GUARD_SCRIPT);
  if (answers) await page.addInitScript(`sessionStorage.setItem('__fakeAnswers', ${JSON.stringify(JSON.stringify(answers))});`);
  if (init) await page.addInitScript(init);
  if (host) {
    await page.addInitScript(FAKE_HOST);
    await page.addInitScript(bridgeJs);
  }
  if (clock) await page.clock.install();
  page.errors = errors;
  return page;
}

export async function goto(page, env, p = '/') {
  await page.goto(env.server.url + p);
  await page.waitForFunction(() => window.__tolvenmarkPage && window.__tolvenmarkPage.started === true);
}

// Every test ends here: nothing left loopback, nothing broke the policy.
export async function assertClean(assert, page, env) {
  const v = await page.evaluate(() => window.__violations);
  assert.deepEqual(v, [], 'security-policy violations');
  assert.deepEqual(env.offLoopback, [], 'requests off loopback');
  assert.deepEqual(page.errors, [], 'page errors');
}

// After every test: no page it opened broke the policy or left loopback.
// A test that provokes a violation on purpose takes it off the list.
export function checkGuards(assert, env) {
  if (!env) return;
  const v = env.violations.splice(0);
  const off = env.offLoopback.splice(0);
  assert.deepEqual(v, [], 'security-policy violations');
  assert.deepEqual(off, [], 'requests off loopback');
}

export function commands(page) {
  return page.evaluate(() => window.__fakeHost.calls.map((c) => c.cmd));
}
