// The account dialog against a fake wallet that follows the native rules:
// create, restore, delete and migrate with and without held e-cash, the
// server controls, the redeem loop.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, goto, assertClean } from './harness.mjs';
import { startServer, defaultServerAddress } from '../../tools/devserver/server.mjs';

const env = useBrowser();

const PHRASE = Array(23).fill('abandon').join(' ') + ' art';
const HELD_TEXT = 'HELD_CREDIT: switching accounts here discards un-redeemed held ecash (bearer money, not recoverable from the seed). Redeem it into your session balance first, or confirm to discard it.';
const HELD_SHOWN = HELD_TEXT.slice('HELD_CREDIT: '.length);

// A wallet in the page: the account commands change it, `state` and
// `local_state` read it. `fail` names a command whose every call fails with
// that text; `failAfter` lets that many calls through first.
function installWallet(page, w) {
  return page.evaluate((w) => {
    const wallet = window.__wallet = { server: 'srv@gw', alternates: [], phrase: null, session: 0, held: 0, fail: {}, failAfter: {}, ...w };
    const h = window.__fakeHost;
    const acct = () => (wallet.phrase ? { fingerprint: 'fp-' + wallet.phrase.split(' ').length, sessionIndex: wallet.session } : null);
    const failing = (cmd) => {
      if (!wallet.fail[cmd]) return null;
      if ((wallet.failAfter[cmd] || 0) > 0) {
        wallet.failAfter[cmd]--;
        return null;
      }
      return { error: wallet.fail[cmd] };
    };
    const heldRule = (a) => (wallet.held > 0 && !(a && a.force === true) ? { error: wallet.heldText } : null);
    h.answers.state = () => ({ server: wallet.server, serverAlternates: wallet.alternates, account: acct(), balance: 500000 + wallet.held, held: wallet.held,
      models: [{ model: 'm-1', vendor: 'Google' }], fakePayments: false });
    h.answers.local_state = () => ({ account: acct(), server: wallet.server, serverSaved: wallet.saved ?? !!wallet.server, held: wallet.held, heldElsewhere: wallet.elsewhere || [] });
    // A cleared choice falls back to what the environment names.
    h.answers.set_server = (a) => failing('set_server') ||
      ((wallet.server = a.address || wallet.fallback || null), (wallet.saved = !!a.address), { server: a.address || null });
    h.answers.account_new = (a) => failing('account_new') || heldRule(a) || ((wallet.phrase = 'zoo '.repeat(23) + 'wrong', wallet.held = 0), { mnemonic: wallet.phrase, fingerprint: 'fp-24' });
    h.answers.account_reveal = () => (wallet.phrase ? { mnemonic: wallet.phrase } : { error: 'no account' });
    h.answers.account_restore = (a) => failing('account_restore') || heldRule(a) ||
      (a.mnemonic.split(' ').length !== 24 ? { error: 'that is not a valid recovery phrase — check the words and their order' }
        : ((wallet.phrase = a.mnemonic, wallet.held = 0), { fingerprint: 'fp-24', balance: 0 }));
    h.answers.account_delete = (a) => failing('account_delete') || heldRule(a) || ((wallet.phrase = null, wallet.held = 0), { ok: true });
    h.answers.redeem = () => failing('redeem') || ((wallet.held = Math.max(0, wallet.held - 100000)), { balance: 500000 + wallet.held, held: wallet.held });
    h.answers.account_migrate_qr = () => (wallet.phrase
      ? { mnemonic: wallet.phrase, qr: '<svg xmlns="http://www.w3.org/2000/svg" width="200" height="200" onload="window.__pwned=1"><rect width="200" height="200"/></svg>' }
      : { error: 'no account' });
    h.answers.collect = () => failing('collect') || { collected: wallet.collect || 0, held: wallet.held };
    h.calls.length = 0;
    return window.__tolvenmarkPage.refreshState();
  }, { heldText: HELD_TEXT, ...w });
}

const acct = (page) => page.evaluate(() => ({
  ...window.__tolvenmarkPage.acctState,
  status: document.getElementById('acctStatus').textContent,
  body: document.getElementById('acctBody').innerText,
  account: window.__tolvenmarkPage.pageState.account,
  textarea: !!document.getElementById('restorePhrase'),
}));
const calls = (page, cmd) => page.evaluate((cmd) => window.__fakeHost.calls.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);

// Presses the dialog's button of that label through its own markup: the
// function and arguments it names, awaited.
async function press(page, label) {
  const found = await page.evaluate(async (label) => {
    const b = [...document.querySelectorAll('#acctBody button, #acctBody .cat')].find((el) =>
      (el.matches('.cat') ? el.querySelector('.t').textContent : el.textContent).trim() === label);
    if (!b || b.disabled) return false;
    const fn = b.getAttribute('data-click');
    const pass = b.getAttribute('data-click-pass');
    const args = pass === 'this' ? [b] : JSON.parse('[' + (b.getAttribute('data-args') || '') + ']');
    await window[fn](...args);
    return true;
  }, label);
  assert.ok(found, 'a button "' + label + '"');
}

const WALLETS = {
  none: { phrase: null, held: 0 },
  empty: { phrase: PHRASE, held: 0 },
  held: { phrase: PHRASE, held: 250000 },
};

// Each action as the user goes through it; `confirm` presses the
// confirmation when it is shown.
const ACTIONS = {
  new: async (page, hasAccount) => {
    if (hasAccount) {
      await press(page, 'New account / Delete');
      await press(page, 'Create new account');
      assert.equal((await acct(page)).acctView, 'confirmNew');
      assert.deepEqual(await calls(page, 'account_new'), [], 'nothing before the confirmation');
      await press(page, 'Yes, overwrite');
    } else {
      await press(page, 'Create new account');
      if ((await acct(page)).acctView === 'confirmNew') await press(page, 'Yes, overwrite');
    }
  },
  restore: async (page, hasAccount) => {
    if (hasAccount) await press(page, 'Restore account');
    else await press(page, 'Restore from phrase');
    await page.fill('#restorePhrase', '  ' + PHRASE + '  ');
    await press(page, 'Restore');
    const a = await acct(page);
    if (a.acctView === 'confirmRestore') {
      assert.equal(a.textarea, false);
      assert.equal(a.pendingRestorePhrase, PHRASE);
      await press(page, 'Discard held & restore');
    }
  },
  delete: async (page) => {
    await press(page, 'New account / Delete');
    await press(page, 'Delete account');
    assert.equal((await acct(page)).acctView, 'confirmDelete');
    await press(page, 'Yes, delete');
  },
  migrate: async (page) => {
    await press(page, 'Move to another device');
    await press(page, 'Prepare migration');
    assert.equal((await acct(page)).acctView, 'confirmMigrate');
    await press(page, 'Prepare migration');
  },
};

test('wallet state × action × answer: the view, the status and the force flags', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const FAIL = 'the keyring is locked';
  // [wallet, action, failing command (or null), expected]
  const cases = [
    ['none', 'new', null, { page: 'phrase', phraseShown: true, account: true, force: [false] }],
    ['none', 'new', 'account_new', { status: 'Could not create account: ' + FAIL, account: false, force: [false] }],
    ['empty', 'new', null, { page: 'phrase', phraseShown: true, account: true, force: [true] }],
    ['held', 'new', null, { page: 'phrase', phraseShown: true, account: true, force: [true] }],
    ['held', 'new', 'account_new', { status: 'Could not create account: ' + FAIL, account: true, force: [true] }],
    ['none', 'restore', null, { status: 'restored ✓', page: null, account: true, force: [false] }],
    ['empty', 'restore', null, { status: 'restored ✓', page: null, account: true, force: [false] }],
    ['held', 'restore', null, { status: 'restored ✓', page: null, account: true, force: [false, true] }],
    ['held', 'restore', 'account_restore', { status: 'Restore failed: ' + FAIL, account: true, force: [false] }],
    ['empty', 'delete', null, { status: 'account deleted', account: false, force: [true] }],
    ['held', 'delete', null, { status: 'account deleted', account: false, force: [true] }],
    ['held', 'delete', 'account_delete', { status: 'Delete failed: ' + FAIL, account: true, force: [true] }],
    ['empty', 'migrate', null, { view: 'migrate', redeems: 0, account: true }],
    ['held', 'migrate', null, { view: 'migrate', redeems: 3, account: true }],
    ['held', 'migrate', 'redeem', { status: 'Migration prep failed: ' + FAIL, redeems: 2, account: true, refreshed: true }],
  ];
  const forceOf = { new: 'account_new', restore: 'account_restore', delete: 'account_delete' };
  for (const [state, action, failing, want] of cases) {
    const label = `${state} · ${action} · ${failing || 'success'}`;
    await installWallet(page, { ...WALLETS[state], fail: failing ? { [failing]: FAIL } : {}, failAfter: failing === 'redeem' ? { redeem: 1 } : {} });
    await page.evaluate(() => window.openAccount());
    await ACTIONS[action](page, state !== 'none');
    const a = await acct(page);
    const stateCalls = (await calls(page, 'state')).length;
    if (want.status !== undefined) assert.equal(a.status, want.status, label);
    if (want.page !== undefined) assert.equal(a.acctPage, want.page, label);
    if (want.view !== undefined) assert.equal(a.acctView, want.view, label);
    assert.equal(!!a.account, want.account, label + ': account');
    if (want.phraseShown) assert.match(a.body, /Write these 24 words down/, label);
    if (want.force) assert.deepEqual((await calls(page, forceOf[action])).map((c) => c.force), want.force, label + ': force flags');
    if (action === 'restore') {
      for (const c of await calls(page, 'account_restore')) assert.equal(c.mnemonic, PHRASE, label + ': the same trimmed phrase');
    }
    if (want.redeems !== undefined) assert.equal((await calls(page, 'redeem')).length, want.redeems, label + ': redeems');
    if (want.refreshed) assert.ok(stateCalls >= 2, label + ': the state refreshed after the failure');
    if (want.view === 'migrate') {
      // The QR goes in as an image: nothing of the SVG reaches the page's markup.
      const qr = await page.evaluate(() => {
        const img = document.querySelector('#acctBody img.migrateQr');
        const box = img && getComputedStyle(img);
        return { src: img && img.getAttribute('src').slice(0, 26), svg: document.querySelectorAll('#acctBody svg:not(.cat svg)').length,
          // The drawn code inside the white frame, in CSS pixels.
          content: box && [img.clientWidth - parseFloat(box.paddingLeft) - parseFloat(box.paddingRight), img.clientHeight - parseFloat(box.paddingTop) - parseFloat(box.paddingBottom)] };
      });
      assert.deepEqual({ src: qr.src, svg: qr.svg }, { src: 'data:image/svg+xml;base64,', svg: 0 }, label);
      assert.ok(qr.content[0] >= 200 && qr.content[1] === qr.content[0], label + ': the code is shown at least 200 px square, got ' + qr.content);
      assert.match(a.body, /zoo|abandon/, label + ': the words');
    }
    await page.evaluate(() => window.closeAccount());
    const closed = await page.evaluate(() => window.__tolvenmarkPage.acctState);
    assert.deepEqual([closed.acctPhrase, closed.migrateData, closed.pendingRestorePhrase], [null, null, null], label + ': nothing kept after closing');
  }
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await assertClean(assert, page, env);
  await page.close();
});

test('restore refusals: an invalid phrase, an empty field, cancel back through the views', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  await installWallet(page, WALLETS.held);
  await page.evaluate(() => window.openAccount());
  await press(page, 'Restore account');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'restorePhrase');
  await press(page, 'Restore');
  assert.equal((await acct(page)).status, 'Enter a phrase first.');
  // Words the page reads and sends; the native side finds the phrase invalid.
  await page.fill('#restorePhrase', Array(12).fill('abandon').join(' '));
  await press(page, 'Restore');
  // The held rule comes first natively; with force the phrase is checked.
  assert.equal((await acct(page)).acctView, 'confirmRestore');
  await press(page, 'Discard held & restore');
  let a = await acct(page);
  assert.equal(a.status, 'Restore failed: that is not a valid recovery phrase — check the words and their order');
  assert.equal(await page.evaluate(() => window.__wallet.phrase), PHRASE, 'nothing restored');
  // Cancel from the confirmation goes back to the form, from the form to the landing page.
  await press(page, 'Cancel');
  a = await acct(page);
  assert.deepEqual([a.acctView, a.acctPage, a.pendingRestorePhrase, a.textarea], [null, 'restore', null, true]);
  await page.fill('#restorePhrase', PHRASE);
  await press(page, 'Restore');
  assert.equal((await acct(page)).acctView, 'confirmRestore');
  await press(page, 'Cancel');
  assert.equal((await acct(page)).textarea, true);
  await press(page, 'Cancel');
  a = await acct(page);
  assert.deepEqual([a.acctView, a.acctPage, a.textarea], [null, null, false]);
  await assertClean(assert, page, env);
  await page.close();
});

test('the restore form reads the phrase as the program shows it, and names what it could not read', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const words = PHRASE.split(' ');
  const taken = [
    ['numbered on one line', words.map((w, i) => (i + 1) + '. ' + w).join(' ')],
    ['numbered with brackets, no space', words.map((w, i) => (i + 1) + ')' + w).join(' ')],
    ['comma-separated', words.join(', ') + '.'],
    ['one per line, numbered', words.map((w, i) => (i + 1) + '. ' + w.toUpperCase()).join('\r\n') + '\n'],
    ['one per line', '\n' + words.join('\n')],
  ];
  const restore = async (typed) => {
    await page.evaluate(() => window.closeAccount());
    await installWallet(page, WALLETS.none);
    await page.evaluate(() => window.openAccount());
    await press(page, 'Restore from phrase');
    await page.fill('#restorePhrase', typed);
    await press(page, 'Restore');
  };
  for (const [name, typed] of taken) {
    await restore(typed);
    assert.equal((await acct(page)).status, 'restored ✓', name);
    assert.deepEqual((await calls(page, 'account_restore')).map((c) => c.mnemonic), [PHRASE], name);
  }
  const refused = [
    ['unknown words', words.map((w, i) => (i + 1) + '. ' + (i === 3 ? 'abandn' : i === 9 ? 'Hom3' : w)).join(' '),
      'Restore failed: read 24 words; not on the word list: abandn, hom3'],
    ['a word short', words.slice(1).join(', '), 'Restore failed: read 23 words; a recovery phrase has 12, 15, 18, 21 or 24 words'],
    ['short and unknown', 'abandon, zzz\nart', 'Restore failed: read 3 words; a recovery phrase has 12, 15, 18, 21 or 24 words; not on the word list: zzz'],
  ];
  for (const [name, typed, status] of refused) {
    await restore(typed);
    assert.equal((await acct(page)).status, status, name);
    assert.deepEqual(await calls(page, 'account_restore'), [], name + ': nothing sent');
  }
  await assertClean(assert, page, env);
  await page.close();
});

test('server controls: the placeholder, saving at once, the manual field and alternates', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const OFFICIAL = await page.evaluate(() => window.__tolvenmarkPage.knownServers[0].address);
  assert.match(OFFICIAL, /^[1-9A-HJ-NP-Za-km-z]+\.[1-9A-HJ-NP-Za-km-z]+@[1-9A-HJ-NP-Za-km-z]+$/, 'the wallet\u2019s built-in address');
  const controls = () => page.evaluate(() => {
    const s = document.getElementById('srvSelect');
    const opt = s.options[s.selectedIndex];
    return { value: s.value, label: opt.textContent, disabled: opt.disabled, input: document.getElementById('srvInput') ? document.getElementById('srvInput').value : null,
      status: document.getElementById('acctStatus').textContent };
  });

  // Nothing saved: the placeholder, never the official server.
  await installWallet(page, { server: null, phrase: null });
  await page.evaluate(() => window.openAccount());
  assert.deepEqual(await controls(), { value: '', label: 'Choose a server…', disabled: true, input: null, status: '' });
  assert.match((await acct(page)).body, /not set[\s\S]*↑ set your server first/);
  await page.selectOption('#srvSelect', 'k0');
  await page.waitForFunction(() => document.getElementById('acctStatus').textContent === 'server saved ✓');
  assert.deepEqual((await calls(page, 'set_server')).map((c) => c.address), [OFFICIAL]);
  assert.deepEqual(await controls(), { value: 'k0', label: 'Tolvenmark (official)', disabled: false, input: null, status: 'server saved ✓' });

  // Empty manual field: the saved server stays, with the hint for each case.
  for (const [saved, hint] of [['custom.key@gw', 'enter a server address to replace the current one'], [null, 'enter a server address, or pick the official server above']]) {
    await installWallet(page, { server: saved, phrase: PHRASE });
    await page.evaluate(() => window.openAccount('server'));
    if (!saved) {
      await page.selectOption('#srvSelect', '__custom__');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'srvInput');
    }
    assert.equal((await controls()).input, saved || '');
    await page.fill('#srvInput', '   ');
    await page.click('#acctBody button:has-text("Save server")');
    assert.equal((await controls()).status, hint);
    assert.deepEqual(await calls(page, 'set_server'), []);
    assert.equal(await page.evaluate(() => window.__tolvenmarkPage.pageState.server), saved);
  }

  // A refused address shows the native text; a good one is taken at once.
  await installWallet(page, { server: 'custom.key@gw', phrase: PHRASE, fail: { set_server: 'the \'@gateway\' part is missing — copy the full address from your kelvo-server' } });
  await page.evaluate(() => window.openAccount('server'));
  await page.fill('#srvInput', 'no-gateway');
  await page.click('#acctBody button:has-text("Save server")');
  await page.waitForFunction(() => /^failed: /.test(document.getElementById('acctStatus').textContent));
  assert.equal((await controls()).status, 'failed: the \'@gateway\' part is missing — copy the full address from your kelvo-server');
  assert.equal(await page.evaluate(() => window.__tolvenmarkPage.pageState.server), 'custom.key@gw');

  // An alternate address of the official server selects the official entry.
  await installWallet(page, { server: 'alt.key@other', alternates: [OFFICIAL, 'alt.key@other'], phrase: PHRASE });
  await page.evaluate(() => window.openAccount('server'));
  assert.deepEqual(await controls(), { value: 'k0', label: 'Tolvenmark (official)', disabled: false, input: null, status: '' });
  await assertClean(assert, page, env);
  await page.close();
});

test('a build on the placeholder server offers no official server; a saved server can be forgotten', async () => {
  // The development server packs the page as the build does.
  const header = (def, ph) => `inline constexpr std::string_view kDefaultServerAddress =\n    "${def}";\n` +
    `inline constexpr std::string_view kPlaceholderServerAddress =\n    "${ph}";\n`;
  assert.equal(defaultServerAddress(header('Aa1.Bb2@Cc3', 'Aa1.Bb2@Cc3')), '');
  assert.equal(defaultServerAddress(header('Dd4.Ee5@Ff6', 'Aa1.Bb2@Cc3')), 'Dd4.Ee5@Ff6');

  const srv = await startServer({ port: 0, serverAddress: defaultServerAddress(header('Aa1.Bb2@Cc3', 'Aa1.Bb2@Cc3')) });
  const page = await openPage(env, {});
  await goto(page, { server: srv });
  assert.deepEqual(await page.evaluate(() => window.__tolvenmarkPage.knownServers), []);
  assert.deepEqual(await page.evaluate(() => window.__fakeHost.calls.filter((c) => c.cmd === 'set_server')), [], 'nothing saved at start');
  const controls = () => page.evaluate(() => ({
    options: [...document.getElementById('srvSelect').options].map((o) => o.textContent),
    field: !!document.getElementById('srvInput'),
    forget: [...document.querySelectorAll('#acctBody button')].some((b) => b.textContent === 'Forget saved server'),
    status: document.getElementById('acctStatus').textContent,
  }));

  // Nothing saved: only the manual field, nothing to forget.
  await installWallet(page, { server: 'srv.env@gw', saved: false, phrase: null });
  await page.evaluate(() => window.openAccount());
  assert.deepEqual(await controls(), { options: ['Custom / manual…'], field: true, forget: false, status: '' });

  // A saved choice is forgotten: the environment's address is in use again.
  await installWallet(page, { server: 'srv.saved@gw', saved: true, fallback: 'srv.env@gw', phrase: PHRASE });
  await page.evaluate(() => window.openAccount('server'));
  assert.equal((await controls()).forget, true);
  await press(page, 'Forget saved server');
  assert.deepEqual((await calls(page, 'set_server')).map((c) => c.address), ['']);
  await page.waitForFunction(() => window.__tolvenmarkPage.pageState.server === 'srv.env@gw');
  assert.deepEqual(await controls(), { options: ['Custom / manual…'], field: true, forget: false, status: 'server cleared' });
  await assertClean(assert, page, env);
  await page.close();
  await srv.close();
});

test('redeem: the slider over what is held, the loop and its ends', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const section = () => page.evaluate(() => {
    const s = document.getElementById('redeemSlider');
    return { min: s.min, max: s.max, value: s.value, disabled: s.disabled, label: document.getElementById('redeemLabel').textContent,
      ticks: [...s.nextElementSibling.children].map((t) => t.textContent), button: document.getElementById('redeemBtn').disabled,
      status: document.getElementById('acctStatus').textContent };
  });
  const run = () => page.evaluate(() => window.doRedeem());

  // 250,000 held: $1 to $2, starting at $2 with everything.
  await installWallet(page, { phrase: PHRASE, held: 250000 });
  await page.evaluate(() => window.openAccount('credit'));
  assert.deepEqual(await section(), { min: '1', max: '2', value: '2', disabled: false, label: '250,000 KELVO ($2 · all held)',
    ticks: ['$1', '', '$2 · all held'], button: false, status: '' });
  await run();
  assert.equal((await calls(page, 'redeem')).length, 3);
  let s = await section();
  assert.equal(s.status, '✓ redeemed 250,000 into your session balance');
  assert.deepEqual([s.disabled, s.button, s.label], [true, true, 'no coins on this device — everything is in your balance']);

  // At $1 it stops once a dollar has moved.
  await installWallet(page, { phrase: PHRASE, held: 250000 });
  await page.evaluate(() => window.__tolvenmarkPage.renderAccount());
  await page.fill('#redeemSlider', '1');
  assert.equal((await section()).label, '100,000 KELVO ($1)');
  await run();
  assert.equal((await calls(page, 'redeem')).length, 1);
  s = await section();
  assert.equal(s.status, '✓ redeemed 100,000 into your session balance');
  assert.deepEqual([s.max, s.value, s.label], ['1', '1', '150,000 KELVO ($1 · all held)']);

  // A failure mid-loop reads the wallet's numbers back.
  await installWallet(page, { phrase: PHRASE, held: 550000, fail: { redeem: 'stale credential discarded' }, failAfter: { redeem: 2 } });
  await page.evaluate(() => window.__tolvenmarkPage.renderAccount());
  assert.deepEqual([(await section()).max, (await section()).ticks], ['5', ['$1', '$3', '$5 · all held']]);
  const before = (await calls(page, 'state')).length;
  await run();
  s = await section();
  assert.equal(s.status, 'stale credential discarded');
  assert.equal((await calls(page, 'state')).length, before + 1);
  assert.equal(s.label, '350,000 KELVO ($3 · all held)');

  // A redeem that moves nothing ends the loop instead of spinning.
  await installWallet(page, { phrase: PHRASE, held: 300000 });
  await page.evaluate(() => { window.__fakeHost.answers.redeem = { balance: 800000 }; window.__tolvenmarkPage.renderAccount(); });
  await run();
  assert.equal((await calls(page, 'redeem')).length, 1);
  assert.equal((await section()).status, 'redeem moved nothing — the held credit is unchanged');

  // A second click while the loop runs is ignored.
  await installWallet(page, { phrase: PHRASE, held: 200000 });
  await page.evaluate(() => window.__tolvenmarkPage.renderAccount());
  await page.evaluate(() => Promise.all([window.doRedeem(), window.doRedeem()]));
  assert.equal((await calls(page, 'redeem')).length, 2);
  await assertClean(assert, page, env);
  await page.close();
});

test('books held for another server: said once, and Redeem, Move and a paid turn do not count them', async () => {
  const OLD = 'OldServerIdentity1234.enc@gatewayOLD9';
  const page = await openPage(env, { init: `localStorage.setItem('kelvo.tutorial', '0'); localStorage.setItem('kelvo.termsAccepted', '{"testco":"none"}');` });
  await goto(page, env);
  await page.evaluate(() => {
    const h = window.__fakeHost;
    h.answers.chat = { error: 'no KELVO credit — buy credit first' };
  });
  await installWallet(page, { phrase: PHRASE, held: 0, elsewhere: [{ server: OLD, held: 300000 }] });
  await page.evaluate(() => {
    const h = window.__fakeHost, st = h.answers.state;
    h.answers.state = () => ({ ...st(), balance: 0, models: [{ model: 'm-1', vendor: 'TestCo' }] });
    return window.__tolvenmarkPage.refreshState();
  });
  const NOTE = '300,000 KELVO held for server OldSer…OLD9 — not spendable here; switching back to it spends them.';
  const seen = () => page.evaluate(() => ({
    note: document.getElementById('heldElse').hidden ? null : document.getElementById('heldElse').textContent,
    spendable: !document.getElementById('heldLine').hidden,
    times: (document.body.innerText.match(/not spendable here/g) || []).length,
  }));
  const once = { note: NOTE, spendable: false, times: 1 };
  assert.deepEqual(await seen(), once);
  assert.equal(await page.getAttribute('#heldElse', 'title'), OLD);

  // Redeem: nothing here to redeem, nothing sent.
  await page.evaluate(() => window.openAccount('credit'));
  assert.deepEqual(await page.evaluate(() => [document.getElementById('redeemBtn').disabled, document.getElementById('redeemLabel').textContent]),
    [true, 'no coins on this device — everything is in your balance']);
  assert.deepEqual(await seen(), once);

  // Move: no redeem loop over books this server refuses; the code is shown.
  await page.evaluate(() => window.doMigrate(true));
  assert.equal((await acct(page)).acctView, 'migrate');
  assert.deepEqual(await calls(page, 'redeem'), []);
  assert.equal((await calls(page, 'account_migrate_qr')).length, 1);
  await page.evaluate(() => window.closeAccount());

  // A paid turn: the native refusal stands beside the same single note.
  await page.fill('#input', 'hello');
  await page.click('#send');
  await page.waitForFunction(() => !window.__tolvenmarkPage.composeState.busy);
  assert.equal((await calls(page, 'chat')).length, 1);
  assert.match(await page.textContent('#thread'), /no KELVO credit — buy credit first/);
  assert.deepEqual(await calls(page, 'redeem'), []);
  assert.deepEqual(await seen(), once);

  // Back on the old server its books are the held credit and the note goes.
  await installWallet(page, { phrase: PHRASE, server: OLD, held: 300000, elsewhere: [] });
  assert.deepEqual(await seen(), { note: null, spendable: true, times: 0 });
  await assertClean(assert, page, env);
  await page.close();
});

test('check for credit and reveal: the status texts', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  await installWallet(page, { phrase: PHRASE, collect: 300000 });
  await page.evaluate(() => window.openAccount('credit'));
  await press(page, 'Check for credit');
  assert.equal((await acct(page)).status, '+300,000 KELVO collected — held, funds your next message.');
  await installWallet(page, { phrase: PHRASE, collect: 0 });
  await press(page, 'Check for credit');
  assert.equal((await acct(page)).status, 'no outstanding credit');
  await installWallet(page, { phrase: PHRASE, fail: { collect: 'no route' } });
  await press(page, 'Check for credit');
  assert.equal((await acct(page)).status, 'failed: no route');

  await page.evaluate(() => window.openAccount('phrase'));
  await press(page, 'Show recovery phrase');
  let a = await acct(page);
  assert.equal(a.acctPhrase, PHRASE);
  assert.match(a.body, /Write these 24 words down/);
  // Navigation forgets the words.
  await page.evaluate(() => window.acctBack());
  assert.equal((await acct(page)).acctPhrase, null);
  await assertClean(assert, page, env);
  await page.close();
});

// The state answers name this unreadable wallet from now on.
function answerWalletUnreadable(page, w) {
  return page.evaluate((w) => {
    const h = window.__fakeHost;
    const plain = h.answers.state;
    h.answers.state = () => ({ ...plain(), walletUnreadable: w });
    return window.__tolvenmarkPage.refreshState();
  }, w);
}

test('an unreadable wallet is told once, before create and restore, with its backup', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  await installWallet(page, { phrase: null });
  const aside = { reason: 'wallet decryption failed (wrong key or tampered file)', backup: 'wallet.corrupt.1765849200.json' };
  const withAside = (w) => answerWalletUnreadable(page, w);
  await withAside(aside);
  await page.evaluate(() => window.openAccount());
  let a = await acct(page);
  const told = a.body.indexOf('could not be read');
  assert.ok(told >= 0, a.body);
  assert.ok(told < a.body.indexOf('Create'), 'said before the choice');
  for (const part of [aside.reason, aside.backup, 'Restoring from your recovery phrase brings your account back',
    'put the backup back as wallet.json']) assert.ok(a.body.includes(part), part);
  assert.equal(await page.evaluate(() => document.getElementById('acctLine').textContent), 'wallet could not be read — open Account & recovery');

  // The next start says nothing more of the same backup; a later one is told.
  await page.reload();
  await page.waitForFunction(() => window.__tolvenmarkPage && window.__tolvenmarkPage.started === true);
  await installWallet(page, { phrase: null });
  await withAside({ reason: null, backup: aside.backup });
  await page.evaluate(() => window.openAccount());
  a = await acct(page);
  assert.ok(!a.body.includes('could not be read'), a.body);
  await withAside({ reason: null, backup: 'wallet.corrupt.1765900000.json' });
  await page.evaluate(() => window.openAccount());
  a = await acct(page);
  assert.ok(a.body.includes('wallet.corrupt.1765900000.json'), a.body);
  assert.ok(!a.body.includes('(null)'), a.body);
  // An account again: nothing to tell.
  await installWallet(page, { phrase: PHRASE });
  await page.evaluate(() => window.openAccount());
  assert.ok(!(await acct(page)).body.includes('could not be read'));
  await assertClean(assert, page, env);
  await page.close();
});

test('a locked keyring is named as such, and no backup is advised over a wallet written since', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  await installWallet(page, { phrase: null });
  const withAside = (w) => answerWalletUnreadable(page, w);
  const cases = [
    { w: { keyringLocked: true }, has: ['keyring is locked', 'unlock the keyring'], line: 'keyring locked — unlock it and restart' },
    { w: { leftInPlace: true }, has: ['left where it is, unchanged'], line: 'wallet could not be read — open Account & recovery' },
    {
      w: { reason: 'not JSON', backup: 'wallet.corrupt.1765990000.json', at: 1765990000, walletFile: true },
      has: ['wallet.corrupt.1765990000.json', 'do not put the backup over it'],
      line: 'wallet could not be read — open Account & recovery',
    },
  ];
  for (const c of cases) {
    await withAside(c.w);
    await page.evaluate(() => window.openAccount());
    const a = await acct(page);
    for (const part of c.has) assert.ok(a.body.includes(part), part + ': ' + a.body);
    assert.ok(!a.body.includes('put the backup back as wallet.json'), a.body);
    if (!c.w.backup) assert.ok(!a.body.includes('wallet.corrupt.'), a.body);
    assert.equal(await page.evaluate(() => document.getElementById('acctLine').textContent), c.line);
  }
  await assertClean(assert, page, env);
  await page.close();
});

test('a withdrawal the server did not finish is named once, with the server and request', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  await installWallet(page, { phrase: PHRASE, collect: 100000 });
  const named = [{ server: 'srv@gw', request: '0f1e2d3c4b5a6978' }];
  await page.evaluate((named) => {
    const h = window.__fakeHost;
    const plain = h.answers.collect;
    h.answers.collect = () => ({ ...plain(), interrupted: named });
    const state = h.answers.state;
    h.answers.state = () => ({ ...state(), withdrawalsInterrupted: named });
  }, named);
  await page.evaluate(() => window.openAccount('credit'));
  await press(page, 'Check for credit');
  const first = (await acct(page)).status;
  assert.match(first, /^\+100,000 KELVO collected/);
  assert.ok(first.includes('A withdrawal of one ticket book was interrupted and the server srv@gw did not complete it (request 0f1e2d3c4b5a6978)'), first);
  await press(page, 'Check for credit');
  assert.ok(!(await acct(page)).status.includes('interrupted'), 'said once');
  await assertClean(assert, page, env);
  await page.close();
});
