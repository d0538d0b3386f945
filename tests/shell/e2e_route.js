// Runs inside the window before the page's own scripts (test builds only):
// start-up against the real native side, then the route display driven by
// the native rebuild's "mixnet-phase" events, and the gateway picker filled
// from the loopback directory. This build's route never comes up, so the
// page is told once that it was connected (the first route answer below);
// everything after that is the native side's own.
(() => {
  const { report, text, wait, until, started } = window.__e2e;

  // The page's own commands, their arguments and answers.
  const pageCalls = [];
  const channel = window.webkit.messageHandlers.tolvenmark;
  const post = channel.postMessage.bind(channel);
  let routeAnswers = 0;
  channel.postMessage = (m) => {
    const entry = { cmd: m && m.cmd, args: m && m.args };
    pageCalls.push(entry);
    return post(m).then((v) => {
      entry.ok = true;
      entry.value = v === undefined ? null : v;
      if (entry.cmd === 'mixnet_route' && routeAnswers++ === 0) {
        entry.doctored = true;
        return { ...v, entry: { id: 'e2eEntryGateway0001', country: 'DE', host: '' }, live: true };
      }
      return v;
    }, (e) => {
      entry.ok = false;
      entry.error = text(e);
      throw e;
    });
  };

  const phases = [];
  const $ = (id) => document.getElementById(id);
  // Each failure's display right after the page has handled the event: our
  // listener is added the moment the page says it has started, which is
  // just after the page has added its own.
  const snapshots = [];
  const snapshot = (e) => {
    const pg = window.__tolvenmarkPage;
    if (!e.payload || e.payload.step !== 'failed' || snapshots.length >= 8 || !pg.routeState.everConnected) return;
    const rs = pg.routeState;
    snapshots.push({
      detail: e.payload.detail, srv: e.payload.srv === true,
      mixState: rs.mixState, routeFail: rs.routeFail, retryCount: rs.retryCount,
      chip: $('envText').textContent,
      overlay: $('routeScrim').classList.contains('open'),
      title: ($('routeTtl') || {}).textContent || null,
      why: ($('routeWhy') || {}).textContent || null,
      buttons: [...document.querySelectorAll('#routeBtns button')].map((b) => b.textContent),
      auto: ($('routeAuto') || {}).textContent || null,
    });
  };
  let pageApi;
  Object.defineProperty(window, '__tolvenmarkPage', {
    configurable: true,
    get: () => pageApi,
    set: (v) => {
      pageApi = v;
      let on = false;
      Object.defineProperty(v, 'started', {
        configurable: true,
        enumerable: true,
        get: () => on,
        set: (x) => {
          if (x && !on) window.__TOLVENMARK__.event.listen('mixnet-phase', snapshot);
          on = x;
        },
      });
    },
  });

  window.addEventListener('load', async () => {
    const out = {};
    try {
      out.started = await until(started);
      const pg = window.__tolvenmarkPage;
      const api = window.__TOLVENMARK__;
      api.event.listen('mixnet-phase', (e) => phases.push(e.payload));

      // Start-up: the state answer reaches the chips.
      await until(() => pageCalls.some((c) => c.cmd === 'mixnet_route' && 'ok' in c));
      await wait(100); // the page's own continuation runs after ours
      const state = pageCalls.find((c) => c.cmd === 'state' && 'ok' in c);
      out.state = state ? { ok: state.ok, value: state.value, error: state.error } : null;
      out.status = $('price').textContent;
      out.model = $('mName').textContent;
      out.appVer = $('appVer').textContent;
      out.pageState = { server: pg.pageState.server, models: pg.pageState.models.length };
      out.everConnected = pg.routeState.everConnected;

      // A route poll while nothing is live starts a rebuild; its events end
      // in "failed" and the display follows.
      const beforeRebuild = phases.length;
      await pg.refreshRoute();
      out.liveAfterPoll = pg.routeState.mixConnected;
      // While the route is down the page polls every 2.5 s, and each poll
      // starts a rebuild: wait for one narrated in the overlay.
      out.reachedFailed = await until(() => snapshots.some((x) => x.title !== null), 40000);
      out.phasesAfterPoll = phases.slice(beforeRebuild).map((p) => p.step);
      out.snapshots = snapshots;
      window.routeDismiss();

      // The picker lists the directory's entry gateways.
      window.openEntryPicker();
      await until(() => /entry gateways/.test($('gwStatus').textContent) || /could not/.test($('gwStatus').textContent));
      out.picker = {
        open: $('gwScrim').classList.contains('open'),
        status: $('gwStatus').textContent,
        rows: [...document.querySelectorAll('#gwList .gwRow')].map((b) => ({
          id: b.getAttribute('data-id'),
          cc: (b.querySelector('.gwCc') || {}).textContent || null,
          name: (b.querySelector('.gwName') || {}).textContent || null,
        })),
      };
      window.filterGw('ch');
      out.filtered = $('gwStatus').textContent;
      out.pageCalls = pageCalls.map(({ cmd, ok, error, doctored }) => ({ cmd, ok, error, doctored }));
      out.errors = window.__e2eErrors || [];
    } catch (e) {
      out.exception = window.__e2e.failure(e);
    }
    report({ done: true, results: out });
  });
  window.__e2eErrors = [];
  window.addEventListener('error', (e) => window.__e2eErrors.push(String(e.message)));
})();
