// Runs inside the window before the page's own scripts (test builds only):
// a right click, as the pointer gives it, on a history row, on a link in an
// answer and on the composer with its text selected; each reports the menu
// WebKit built, what the window offers of it and what the shown menu reads.
(() => {
  const { report, text, until, $ } = window.__e2e;
  const CONVERSATION = '---\ntitle: Trip planning\n---\n## user\nWhere to go?\n## assistant\nSee https://example.org/alps for the routes.';
  window.addEventListener('load', async () => {
    const out = { menus: {} };
    try {
      out.started = await until(window.__e2e.started, 60000);
      const menus = [];
      await window.__TOLVENMARK__.event.listen('tolvenmark-test-menu', (e) => menus.push(e && e.payload !== undefined ? e.payload : e));
      await window.__tolvenmarkPage.finishImport(CONVERSATION);
      out.rowShown = await until(() => document.querySelector('#sessions .sess .st'));
      out.linkShown = await until(() => document.querySelector('#thread a[href]'));
      const rightClick = async (name, el) => {
        const r = el.getBoundingClientRect();
        const before = menus.length;
        report({ menu: { x: r.left + Math.min(r.width / 2, 40), y: r.top + r.height / 2 } });
        out.menus[name] = (await until(() => menus.length > before, 20000)) ? menus[before] : 'no menu';
      };
      window.getSelection().removeAllRanges();
      await rightClick('row', document.querySelector('#sessions .sess .st'));
      window.getSelection().removeAllRanges();
      await rightClick('link', document.querySelector('#thread a[href]'));
      const input = $('input');
      input.focus();
      input.value = 'a draft question';
      input.select();
      await rightClick('field', input);
      out.fieldKeptText = input.value;
      out.location = window.location.href;
    } catch (e) {
      out.exception = window.__e2e.failure(e);
    }
    report({ done: true, results: out });
  });
})();
