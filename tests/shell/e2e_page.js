// Runs inside the window before the page's own scripts (test builds only):
// records security-policy violations and the page's own commands, then
// drives the page and the command and event channels, reloads once to see
// a stored setting survive, and reports everything in one message.
(() => {
  const { report, text, wait, until, started, recordCommands } = window.__e2e;
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
  });
  const settle = (p) =>
    p.then((value) => ({ ok: true, value: value === undefined ? null : value }),
           (error) => ({ ok: false, error: text(error) }));

  // The page's own commands and how each was answered.
  const pageCalls = [];
  recordCommands(pageCalls);

  const PHASE = 'tolvenmark-e2e-phase';

  window.addEventListener('load', async () => {
    const out = {};
    try {
      out.started = await until(started);
      await wait(200);

      if (sessionStorage.getItem(PHASE) === 'reloaded') {
        // After the reload: the stored theme is painted again.
        Object.assign(out, JSON.parse(sessionStorage.getItem(PHASE + '-out') || '{}'));
        out.themeAfterReload = document.documentElement.getAttribute('data-theme');
        out.storedAfterReload = localStorage.getItem('kelvo.theme');
        out.violationsAfterReload = violations.map((v) => v.directive);
        out.location = location.href;
        report({ done: true, results: out });
        return;
      }

      out.violationsAtLoad = violations.slice();
      out.prePaint = document.documentElement.getAttribute('data-theme');
      out.classic = typeof window.toggleRail === 'function';
      out.nativehost = document.body.classList.contains('nativehost');
      out.appVer = document.getElementById('appVer').textContent;
      // The chips show what the native side answered.
      await until(() => pageCalls.some((c) => c.cmd === 'mixnet_route' && 'ok' in c), 20000);
      await wait(100); // the page's own continuation runs after ours
      out.status = document.getElementById('price').textContent;
      out.model = document.getElementById('mName').textContent;
      out.envText = document.getElementById('envText').textContent;
      out.pageCalls = pageCalls.map((c) => ({ ...c }));

      const api = window.__TOLVENMARK__;
      const inv = (c, a) => settle(api.core.invoke(c, a));
      out.smart = await inv('smart_available', {});
      out.unknown = await inv('no_such_command', {});
      out.badArgs = await inv('app_resumed', {});
      out.cancel = await inv('cancel_chat', {});
      out.mail = await inv('open_external', { url: 'mailto:someone@example.org' });
      out.open = await inv('open_external', { url: 'https://example.org/?q=1&x=2' });
      // Several task commands in flight at once, each answered once.
      out.parallel = await Promise.all(['collect', 'redeem', 'state'].map((c) => inv(c, {})));

      // A native event through the transport's progress sink.
      const got = new Promise((resolve) => {
        api.event.listen('mixnet-phase', (e) => {
          if (e.payload && e.payload.step === 'cover') resolve(e.payload);
        });
      });
      report({ phase: { step: 'cover', detail: '' } });
      out.event = await Promise.race([got, wait(5000).then(() => 'timeout')]);

      // Fallback: an unknown path is answered with the page.
      const r = await fetch('/settings');
      out.fallback = { status: r.status, page: (await r.text()).includes('id="setScrim"') };

      // A style element added at run time is not applied; a style attribute is.
      const probe = document.createElement('div');
      probe.id = 'probe';
      document.body.appendChild(probe);
      const style = document.createElement('style');
      style.textContent = '#probe { color: rgb(255, 0, 0); }';
      document.head.appendChild(style);
      await wait(50);
      out.runtimeStyle = getComputedStyle(probe).color;
      probe.setAttribute('style', 'color: rgb(0, 128, 0)');
      out.styleAttr = getComputedStyle(probe).color;

      // An inline script that is not one of the packaged ones does not run.
      window.__injected = false;
      const s = document.createElement('script');
      s.textContent = 'window.__injected = true;';
      document.body.appendChild(s);
      await wait(50);
      out.injectedRan = window.__injected;
      out.violationsAfter = violations.map((v) => v.directive);

      // Navigation away, a new-window link and window.open all leave the page in place.
      const link = document.createElement('a');
      link.href = 'about:blank';
      document.body.appendChild(link);
      link.click();
      const blank = document.createElement('a');
      blank.href = 'https://example.org/blank';
      blank.target = '_blank';
      document.body.appendChild(blank);
      blank.click();
      out.windowOpen = window.open('https://example.org/popup', '_blank') === null ? null : 'window';
      // Were any of them followed, this document (and its report) would be gone by now.
      await wait(1500);
      out.locationBeforeReload = location.href;

      // Settings opens on its landing list and stores a theme.
      document.getElementById('setBtn').click();
      out.settingsOpen = document.getElementById('setScrim').classList.contains('open');
      document.querySelector('#setModal .landing .cat[data-page="appearance"]').click();
      document.querySelector('[data-theme-btn="F"]').click();
      out.settingsStatus = document.getElementById('setStatus').textContent;
      out.themeStored = localStorage.getItem('kelvo.theme');

      sessionStorage.setItem(PHASE, 'reloaded');
      sessionStorage.setItem(PHASE + '-out', JSON.stringify(out));
      location.reload();
    } catch (e) {
      out.exception = window.__e2e.failure(e);
      report({ done: true, results: out });
    }
  });
})();
