// Runs inside the window before the page's own scripts (test builds only):
// the whole paid road over the local network through the native commands —
// connect and ping, state, a new account, a free turn, an invoice paid by
// the test, collect, redeem, a paid turn, then (after a second invoice the
// test pays only once overcharge is on) an overcharged paid turn — and
// reports each answer or failure.
(() => {
  const { report, text, wait, until } = window.__e2e;
  const call = async (cmd, args = {}) => {
    const started = Date.now();
    try {
      const value = await window.__TOLVENMARK__.core.invoke(cmd, args);
      return { ok: true, value, ms: Date.now() - started };
    } catch (e) {
      return { ok: false, error: text(e), ms: Date.now() - started };
    }
  };
  // Polls until the invoice reads "paid" (the test pays it), bounded.
  const paid = async (id) => {
    let last = null;
    for (let i = 0; i < 120; i++) {
      last = await call('invoice_status', { id });
      if (last.ok && last.value && last.value.status === 'paid') break;
      await wait(250);
    }
    return last;
  };
  const turn = (model, content, free) =>
    call('chat', { model, messages: [{ role: 'user', content }], free });

  window.addEventListener('load', async () => {
    const out = {};
    try {
      out.started = await until(() => window.__tolvenmarkPage && window.__tolvenmarkPage.started === true, 60000);
      // Small delays: the app turns 1 ms into its floor.
      out.perf = await call('set_mixnet_perf', { coverMs: 1000, mixMs: 1, sendMs: 1, continuous: false });
      out.ping = await call('mixnet_ping');
      out.state = await call('state');
      out.account = await call('account_new', {});
      out.free = await turn('localnet-free', 'hello over the mix network', true);
      out.invoice = await call('invoice', { usd: 1 });
      out.invoiceStatus = out.invoice.ok ? await paid(out.invoice.value.invoiceId) : null;
      out.collect = await call('collect');
      out.redeem = await call('redeem');
      out.paid = await turn('gpt-5.4-mini', 'how far is the moon?', false);
      out.marker = await call('invoice', { usd: 1 });
      out.markerStatus = out.marker.ok ? await paid(out.marker.value.invoiceId) : null;
      out.overcharged = await turn('gpt-5.4-mini', 'and the sun?', false);
      // A flagged server gets no further money: no book is withdrawn from it.
      out.collectFlagged = await call('collect');
    } catch (e) {
      out.exception = String((e && e.stack) || e);
    }
    report({ done: true, results: out });
  });
})();
