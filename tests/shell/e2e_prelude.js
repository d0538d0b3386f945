// Joined before each window script at build time (the test hook runs one
// file): the report channel and the helpers every script waits and records
// with, under one global so that none of the page's own names is taken.
window.__e2e = (() => {
  const report = (m) => window.webkit.messageHandlers.tolvenmarkTest.postMessage(m);
  const text = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  // What a script reports of what stopped it: WebKit's stack leaves the message out.
  const failure = (e) => (e && e.stack ? text(e) + ' @ ' + e.stack : text(e));
  const until = async (fn, ms = 20000, step = 50) => {
    for (let t = 0; t < ms; t += step) {
      if (fn()) return true;
      await wait(step);
    }
    return false;
  };
  const started = () => window.__tolvenmarkPage && window.__tolvenmarkPage.started === true;
  // The page's own commands go on `calls` (with their arguments if asked),
  // each marked ok or with its error once answered.
  const recordCommands = (calls, { args = false } = {}) => {
    const channel = window.webkit.messageHandlers.tolvenmark;
    const post = channel.postMessage.bind(channel);
    channel.postMessage = (m) => {
      const entry = args ? { cmd: m && m.cmd, args: m && m.args } : { cmd: m && m.cmd };
      calls.push(entry);
      return post(m).then((v) => { entry.ok = true; return v; }, (e) => { entry.ok = false; entry.error = text(e); throw e; });
    };
  };
  // The page's uncaught errors and rejections, in order.
  const catchPageErrors = () => {
    const errors = [];
    window.addEventListener('error', (e) => errors.push(String(e.message)));
    window.addEventListener('unhandledrejection', (e) => errors.push(text(e.reason)));
    return errors;
  };
  // Clicks as a user does: what is missing or disabled fails the script.
  const $ = (id) => document.getElementById(id);
  const isOpen = (id) => $(id).classList.contains('open');
  const click = (el, what) => {
    if (!el) throw new Error('nothing to click: ' + what);
    if (el.disabled) throw new Error('disabled: ' + what);
    el.click();
  };
  const button = (root, label) =>
    [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === label);
  return { report, text, failure, wait, until, started, recordCommands, catchPageErrors, $, isOpen, click, button };
})();
