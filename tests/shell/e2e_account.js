// Runs inside the window before the page's own scripts (test builds only):
// goes through the account dialog against the real native commands — a
// create refused for held e-cash and confirmed, the phrase revealed, the
// migration code shown, the account deleted — and reports each step with
// the wallet as local_state reads it.
(() => {
  const { report, text, wait, until, recordCommands } = window.__e2e;
  // The page's own commands, with the arguments they carried.
  const calls = [];
  recordCommands(calls, { args: true });
  const $ = (id) => document.getElementById(id);
  const view = () => ({ ...window.__tolvenmarkPage.acctState, status: $('acctStatus') ? $('acctStatus').textContent : null });
  const find = (label) => [...document.querySelectorAll('#acctBody button, #acctBody .cat')].find((el) =>
    (el.matches('.cat') ? el.querySelector('.t').textContent : el.textContent).trim() === label);
  // Presses the dialog's button of that label (drawn after the last step's
  // answer, which a loaded machine delays) and lets its commands finish.
  const press = async (label) => {
    await until(() => find(label), 10000);
    const b = find(label);
    if (!b) throw new Error('no button ' + label + ' in: ' + $('acctBody').innerText);
    const before = calls.length;
    b.click();
    await wait(100);
    // Account commands derive keys: under the sanitizers on a loaded machine
    // one can take longer than the default wait.
    await until(() => calls.slice(before).every((c) => 'ok' in c), 90000);
    await wait(300);
  };
  const wallet = async () => {
    try {
      return await window.__TOLVENMARK__.core.invoke('local_state', {});
    } catch (e) {
      return { error: text(e) };
    }
  };

  window.addEventListener('load', async () => {
    const out = { steps: [] };
    const step = async (name) => out.steps.push({ name, view: view(), wallet: await wallet() });
    try {
      out.started = await until(() => window.__tolvenmarkPage && window.__tolvenmarkPage.started === true, 60000);
      await wait(300);
      window.openAccount();
      await step('open');
      await press('Create new account');
      await step('refused');
      await press('Yes, overwrite');
      await step('created');
      window.acctBack();
      await press('Recovery phrase');
      await press('Show recovery phrase');
      out.revealed = $('acctBody').querySelectorAll('ol.words li').length;
      await step('revealed');
      window.acctBack();
      await press('Move to another device');
      await press('Prepare migration');
      await press('Prepare migration');
      const img = $('acctBody').querySelector('img.migrateQr');
      out.qr = img ? { src: img.getAttribute('src').slice(0, 26), svgInMarkup: $('acctBody').querySelectorAll('svg').length - $('acctBody').querySelectorAll('.cat svg').length,
        loaded: await until(() => img.complete && img.naturalWidth > 0, 5000), width: img.naturalWidth } : null;
      await step('migrate');
      await press('Done');
      window.acctBack();
      await press('New account / Delete');
      await press('Delete account');
      await step('askDelete');
      await press('Yes, delete');
      await step('deleted');
      out.calls = calls.filter((c) => c.cmd.startsWith('account_')).map((c) => ({ cmd: c.cmd, force: c.args && c.args.force, ok: c.ok, error: c.error }));
    } catch (e) {
      out.exception = window.__e2e.failure(e);
    }
    report({ done: true, results: out });
  });
})();
