// Runs inside the window before the page's own scripts (test builds only):
// a gateway flag as the page draws it, large and on a grey ground above
// everything, then a snapshot of the window taken by the native side, for
// the test to tell a coloured flag from the missing-glyph box.
(() => {
  const { report, text, wait, until } = window.__e2e;
  window.addEventListener('load', async () => {
    const out = {};
    try {
      out.started = await until(window.__e2e.started, 60000);
      const page = window.__tolvenmarkPage;
      const probe = document.createElement('div');
      probe.textContent = page.flagOf('DE');
      Object.assign(probe.style, {
        position: 'fixed', left: '40px', top: '40px', zIndex: '2147483647', padding: '8px',
        font: '64px ' + getComputedStyle(document.body).fontFamily, lineHeight: '1',
        background: 'rgb(128, 128, 128)', color: 'rgb(240, 240, 240)',
      });
      document.body.appendChild(probe);
      out.flag = probe.textContent;
      await wait(500);
      const r = probe.getBoundingClientRect();
      out.rect = { x: r.x, y: r.y, width: r.width, height: r.height };
      out.scale = window.devicePixelRatio;
      let shot = null;
      await window.__TOLVENMARK__.event.listen('test-shot', (e) => { shot = e && e.payload !== undefined ? e.payload : e; });
      report({ shot: true });
      await until(() => shot !== null, 20000);
      out.shot = shot;
    } catch (e) {
      out.exception = window.__e2e.failure(e);
    }
    report({ done: true, results: out });
  });
})();
