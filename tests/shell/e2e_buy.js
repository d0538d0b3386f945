// Runs inside the window before the page's own scripts (test builds only):
// the paid road on the local network, by clicks — an account created, Buy,
// the $1 invoice raised and paid by the network, its credit collected, the
// paid model picked and its terms accepted, a question sent — and reports
// the balance before and after beside the charge the footer shows.
(() => {
  const { report, wait, recordCommands, catchPageErrors, $, isOpen: open, click, button } = window.__e2e;
  const until = (fn, ms) => window.__e2e.until(fn, ms, 100);
  const calls = [];
  recordCommands(calls);
  const pageErrors = catchPageErrors();
  const page = () => window.__tolvenmarkPage;
  const settled = () => until(() => calls.every((c) => 'ok' in c), 30000);
  const shownBalance = () => Number($('bal').textContent.replace(/[^0-9]/g, ''));
  const QUESTION = 'What does a paid turn cost?';

  window.addEventListener('load', async () => {
    const out = {};
    try {
      out.started = await until(() => page() && page().started === true, 60000);
      out.connected = await until(() => page().routeState.mixConnected, 120000);
      out.catalogue = await until(() => page().pageState.models.length > 0, 60000);
      if (await until(() => open('tutScrim'), 30000)) click(button($('tutScrim'), 'Skip'), 'Skip');
      if (await until(() => open('termsScrim'), 5000)) click(button($('termsScrim'), 'Decline'), 'Decline');

      click($('acctBtn'), 'Account & recovery');
      await wait(300);
      click(button($('acctBody'), 'Create new account'), 'Create new account');
      out.account = await until(() => page().pageState.account, 30000);
      await settled();
      click($('acctScrim').querySelector('button.x'), 'close the account dialog');

      // Buy: the local network's chat server is a test network, so $1.
      click($('buyBtn'), '+ Buy credit');
      out.buyOpen = await until(() => open('buyScrim'), 5000);
      out.tiles = [...document.querySelectorAll('#tierRow .tier')].map((t) => t.innerText.replace(/\s+/g, ' ').trim());
      click($('continueBtn'), 'Continue');
      out.invoiced = await until(() => calls.some((c) => c.cmd === 'invoice' && c.ok === true), 120000);
      // Paid by the network; the page's own poll finds it and collects.
      out.collected = await until(() => /KELVO collected/.test($('buyStatus').textContent), 150000);
      out.buyStatus = $('buyStatus').textContent;
      await settled();
      click($('buyScrim').querySelector('button.x'), 'close the buy dialog');
      await until(() => shownBalance() > 0, 30000);
      out.balanceBefore = shownBalance();
      out.heldBefore = page().pageState.held;

      click(document.querySelector('.model'), 'the model chip');
      await wait(200);
      const row = [...document.querySelectorAll('#menu .mrow')].find((r) => r.textContent.includes('GPT-5.4 mini'));
      click(row, 'the paid model in the menu');
      out.termsShown = await until(() => open('termsScrim'), 5000);
      click($('termsAgree'), 'I agree');
      click($('termsAcceptBtn'), 'I accept & continue');
      await wait(200);
      out.model = page().pageState.currentModel;

      const input = $('input');
      input.focus();
      input.value = QUESTION;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      click($('send'), 'send');
      out.answered = await until(() => {
        const s = page().composeState;
        return !s.busy && s.messages.length >= 2 && !document.querySelector('#thread .msg.ai .cursor');
      }, 180000);
      await settled();
      out.price = $('price').textContent;
      out.balanceAfter = shownBalance();
      const last = page().composeState.messages.slice(-1)[0] || {};
      out.lastRole = last.role;
      out.charge = last.audit ? last.audit.charge : null;
      out.failed = calls.filter((c) => c.ok === false);
    } catch (e) {
      out.exception = window.__e2e.failure(e);
    }
    out.pageErrors = pageErrors;
    out.route = page() ? page().routeState : null;
    report({ done: true, results: out });
  });
})();
