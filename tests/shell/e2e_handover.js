// Runs inside the window before the page's own scripts (test builds only),
// after a first line that sets window.__e2eDir. A handover file goes in
// through the rail's import input and is stored through the native vault,
// as is a conversation holding a lone surrogate; after a reload it is listed
// and reopened from the rail, then exported as "handover.md" through the
// page download and the real save dialog: once to a place that cannot be
// written (the window reports it), once to __e2eDir.
// Last, a save_image whose dialog is closed without an answer.
(() => {
  const { report, text, wait, until, started, recordCommands } = window.__e2e;
  const PHASE = 'tolvenmark-e2e-handover';
  const FILE = '---\nschema: tolvenmark/handover@1\ncreated: 2026-12-01T10:00:00.000Z\nmodel: m-1\ntitle: Trip planning\n---\n' +
    '## user\n\nWhere should we go in spring?\n\n## assistant\n\nBern, for the arcades of the old town.\n';

  const pageCalls = [];
  recordCommands(pageCalls);

  // One step of the native dialog driver, answered by its event.
  let dialogAnswers = [];
  const dialog = async (step) => {
    const seen = dialogAnswers.length;
    report({ dialog: step });
    await until(() => dialogAnswers.length > seen, 30000);
    return dialogAnswers[seen] || { ok: false, error: 'no answer from the dialog driver' };
  };
  const $ = (id) => document.getElementById(id);

  window.addEventListener('load', async () => {
    let out = {};
    try {
      out.started = await until(started);
      const pg = window.__tolvenmarkPage;
      const api = window.__TOLVENMARK__;
      api.event.listen('tolvenmark-test-dialog', (e) => dialogAnswers.push(e.payload));

      if (sessionStorage.getItem(PHASE) !== 'reloaded') {
        out.vaultOk = pg.composeState.vaultOk;
        // The rail's import input, given the file as a person would pick it.
        const input = $('importFile');
        const picked = new DataTransfer();
        picked.items.add(new File([FILE], 'handover.md', { type: 'text/markdown' }));
        input.files = picked.files;
        input.dispatchEvent(new Event('change', { bubbles: true }));
        out.imported = await until(() => $('price').textContent === 'imported ✓' || /import failed|no conversation/.test($('price').textContent));
        out.importStatus = $('price').textContent;
        out.sessions = pg.composeState.sessions.map((s) => ({ id: s.id, title: s.title, count: s.count }));
        out.importCalls = pageCalls.filter((c) => c.cmd.startsWith('vault_')).map((c) => ({ ...c }));
        // Text the page can hold but UTF-8 cannot (half an emoji) reaches the
        // vault as U+FFFD instead of losing the whole conversation.
        const odd = { id: 'lone-surrogate', title: 'cut \ud83d', model: 'm-1', messages: [{ role: 'you', text: 'a\ude42b' }] };
        out.loneSave = await api.core.invoke('vault_save', { session: odd }).then(() => 'saved', (e) => text(e));
        out.loneBack = await api.core.invoke('vault_load', { id: odd.id }).then((s) => s && { title: s.title, text: s.messages[0].text }, (e) => text(e));
        await api.core.invoke('vault_remove', { id: odd.id }).catch(() => {});
        sessionStorage.setItem(PHASE, 'reloaded');
        sessionStorage.setItem(PHASE + '-out', JSON.stringify(out));
        location.reload();
        return;
      }

      out = { ...JSON.parse(sessionStorage.getItem(PHASE + '-out') || '{}'), started: out.started };
      const id = out.sessions && out.sessions[0] && out.sessions[0].id;
      // Listed again from the vault, then reopened from the rail.
      out.listedAfterReload = await until(() => !!document.querySelector('#sessions .sess[data-id="' + id + '"]'));
      out.railTitle = (document.querySelector('#sessions .sess[data-id="' + id + '"] .st') || {}).textContent || null;
      document.querySelector('#sessions .sess[data-id="' + id + '"]').click();
      out.reopened = await until(() => pg.composeState.current && pg.composeState.current.id === id);
      out.thread = pg.composeState.messages.map((m) => ({ role: m.role, text: m.text }));
      out.threadShown = [...document.querySelectorAll('#thread .msg')].length;

      // Export to a place that cannot be written: the window says so.
      const exportOnce = async (path) => {
        window.showHandover();
        document.querySelector('#scrim .mf [data-click="downloadHandover"][data-args="false"]').click();
        return dialog({ action: 'save', path });
      };
      out.badSave = await exportOnce('/proc/handover.md');
      out.alert = await dialog({ action: 'alert' });
      // Then where it can: the file is the one imported.
      out.goodSave = await exportOnce(window.__e2eDir + '/handover.md');

      // save_image whose dialog goes without an answer ends with null.
      const saving = api.core.invoke('save_image', { data: btoa('not really a picture'), filename: 'kelvo-image-1.png' })
        .then((v) => ({ ok: true, value: v === undefined ? null : v }), (e) => ({ ok: false, error: text(e) }));
      out.imageDialog = await dialog({ action: 'close' });
      out.saveImage = await Promise.race([saving, wait(15000).then(() => 'no answer within 15 s')]);
      out.pageErrors = window.__e2eErrors;
    } catch (e) {
      out.exception = window.__e2e.failure(e);
    }
    report({ done: true, results: out });
  });
  window.__e2eErrors = [];
  window.addEventListener('error', (e) => window.__e2eErrors.push(String(e.message)));
})();
