// Runs inside the window before the page's own scripts (test builds only):
// records security-policy violations, then drives the page side of the
// command and event channels and reports everything in one message.
(() => {
  const report = (m) => window.webkit.messageHandlers.tolvenmarkTest.postMessage(m);
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
  });
  const settle = (p) =>
    p.then((value) => ({ ok: true, value: value === undefined ? null : value }),
           (error) => ({ ok: false, error: typeof error === 'string' ? error : String(error && error.message || error) }));
  const frame = () => new Promise((r) => setTimeout(r, 50));

  window.addEventListener('load', async () => {
    const out = {};
    try {
      await frame();
      out.violationsAtLoad = violations.slice();
      const boot = window.__tolvenmarkBoot || {};
      out.prePaint = document.documentElement.dataset.theme || null;
      out.classic = typeof boot.started === 'number';
      out.module = boot.module === true;
      out.status = document.getElementById('status').textContent;

      const api = window.__TOLVENMARK__;
      const inv = (c, a) => settle(api.core.invoke(c, a));
      out.smart = await inv('smart_available', {});
      out.unknown = await inv('no_such_command', {});
      out.badArgs = await inv('app_resumed', {});
      out.task = await inv('state', {});
      out.cancel = await inv('cancel_chat', {});
      out.mail = await inv('open_external', { url: 'mailto:someone@example.org' });
      out.open = await inv('open_external', { url: 'https://example.org/?q=1&x=2' });
      // Several task commands in flight at once, each answered once.
      out.parallel = await Promise.all(
        ['collect', 'redeem', 'state'].map((c) => inv(c, {})));

      // A native event through the transport's progress sink.
      const got = new Promise((resolve) => {
        api.event.listen('mixnet-phase', (e) => resolve(e.payload));
      });
      report({ phase: { step: 'cover', detail: '' } });
      out.event = await Promise.race([got, new Promise((r) => setTimeout(() => r('timeout'), 5000))]);

      // Fallback: an unknown path is answered with the page.
      const r = await fetch('/settings');
      out.fallback = { status: r.status, page: (await r.text()).includes('__tolvenmarkBoot') };

      // A style element added at run time is not applied; a style attribute is.
      const probe = document.createElement('div');
      probe.id = 'probe';
      document.body.appendChild(probe);
      const style = document.createElement('style');
      style.textContent = '#probe { color: rgb(255, 0, 0); }';
      document.head.appendChild(style);
      await frame();
      out.runtimeStyle = getComputedStyle(probe).color;
      probe.setAttribute('style', 'color: rgb(0, 128, 0)');
      out.styleAttr = getComputedStyle(probe).color;

      // An inline script that is not one of the packaged ones does not run.
      window.__injected = false;
      const s = document.createElement('script');
      s.textContent = 'window.__injected = true;';
      document.body.appendChild(s);
      await frame();
      out.injectedRan = window.__injected;
      out.violationsAfter = violations.map((v) => v.directive);

      // Navigation away from the embedded page is refused.
      const link = document.createElement('a');
      link.href = 'about:blank';
      document.body.appendChild(link);
      link.click();
      // Were it followed, this document (and its report) would be gone by now.
      await new Promise((r) => setTimeout(r, 1500));
      out.location = location.href;
    } catch (e) {
      out.exception = String(e && e.stack || e);
    }
    report({ done: true, results: out });
  });
})();
