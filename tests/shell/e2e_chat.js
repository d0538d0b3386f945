// Runs inside the window before the page's own scripts (test builds only):
// a first run on the local network, by clicks as a user makes them — the
// tutorial skipped, the paid default's terms declined, an account created,
// the free model picked and its terms accepted, a question typed into the
// composer and sent — and reports what the thread shows.
(() => {
  const { report, wait, recordCommands, catchPageErrors, $, isOpen: open, click, button } = window.__e2e;
  const until = (fn, ms) => window.__e2e.until(fn, ms, 100);
  // The page's own commands and how each was answered.
  const calls = [];
  recordCommands(calls);
  const pageErrors = catchPageErrors();
  const page = () => window.__tolvenmarkPage;
  const settled = () => until(() => calls.every((c) => 'ok' in c), 30000);
  const QUESTION = 'Which river runs through Bern?';

  window.addEventListener('load', async () => {
    const out = {};
    // Every sheet as it opens, in order.
    out.sheets = [];
    new MutationObserver((changes) => {
      for (const c of changes) {
        const el = c.target;
        const was = String(c.oldValue || '').split(/\s+/).includes('open');
        if (el.classList.contains('scrim') && el.classList.contains('open') && !was) out.sheets.push(el.id);
      }
    }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['class'], attributeOldValue: true });
    try {
      out.started = await until(() => page() && page().started === true, 60000);
      // The first connect: a gateway of the local network, then the catalogue
      // from its chat server.
      out.connected = await until(() => page().routeState.mixConnected, 120000);
      out.catalogue = await until(() => page().pageState.models.length > 0, 60000);
      out.models = page().pageState.models.map((m) => ({ model: m.model, tier: m.tier }));
      out.server = page().pageState.server;

      // The first-run tutorial follows once the connection console has played out.
      out.tutorial = await until(() => open('tutScrim'), 30000);
      if (out.tutorial) click(button($('tutScrim'), 'Skip'), 'Skip');
      // The default model is the paid one; its provider's terms are not for today.
      if (await until(() => open('termsScrim'), 5000)) {
        out.gatedModel = page().pageState.currentModel;
        click(button($('termsScrim'), 'Decline'), 'Decline');
      }

      click($('acctBtn'), 'Account & recovery');
      await wait(300);
      click(button($('acctBody'), 'Create new account'), 'Create new account');
      out.account = await until(() => page().pageState.account, 30000);
      await settled();
      // The account is known before the state refresh that precedes the phrase ends.
      const words = () => $('acctBody').querySelectorAll('ol.words li').length;
      await until(() => words() > 0, 10000);
      out.phraseWords = words();
      click($('acctScrim').querySelector('button.x'), 'close the account dialog');

      click(document.querySelector('.model'), 'the model chip');
      await wait(200);
      const row = [...document.querySelectorAll('#menu .mrow')].find((r) => r.textContent.includes('Free chat'));
      click(row, 'the free model in the menu');
      out.termsShown = await until(() => open('termsScrim'), 5000);
      out.termsText = $('termsBody').textContent;
      out.acceptBeforeAgree = $('termsAcceptBtn').disabled;
      click($('termsAgree'), 'I agree');
      click($('termsAcceptBtn'), 'I accept & continue');
      await wait(200);
      out.model = page().pageState.currentModel;
      out.modelChip = $('mName').textContent;

      const input = $('input');
      input.focus();
      input.value = QUESTION;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      out.sendEnabled = !$('send').disabled;
      click($('send'), 'send');
      out.answered = await until(() => {
        const s = page().composeState;
        return !s.busy && s.messages.length >= 2 && !document.querySelector('#thread .msg.ai .cursor');
      }, 120000);
      out.thread = [...document.querySelectorAll('#thread .msg')].map((m) => ({
        role: m.classList[1],
        text: m.querySelector('.body').textContent.trim(),
      }));
      out.price = $('price').textContent;
      out.inputAfter = input.value;
      await settled();
      out.chatCalls = calls.filter((c) => c.cmd === 'chat');
    } catch (e) {
      out.exception = window.__e2e.failure(e);
    }
    out.pageErrors = pageErrors;
    out.route = page() ? page().routeState : null;
    report({ done: true, results: out });
  });
})();
