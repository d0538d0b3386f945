// Injected before any page script: the page's global API object. Commands go
// through the "tolvenmark" message handler and are answered once; events
// arrive through __TOLVENMARK_INTERNALS__.emit, called by the native side.
(() => {
  'use strict';
  if (window.__TOLVENMARK__) return;
  const channel = window.webkit.messageHandlers.tolvenmark;
  const text = (e) =>
    typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e);
  const invoke = (cmd, args) => {
    if (typeof cmd !== 'string') return Promise.reject('command name must be a string');
    const message = { cmd, args: args === undefined || args === null ? {} : args };
    // A failure rejects with the command's error text itself.
    return channel.postMessage(message).catch((e) => Promise.reject(text(e)));
  };
  const listeners = new Map();
  let nextId = 1;
  const unlisten = (event, id) => {
    const set = listeners.get(event);
    if (set) set.delete(id);
  };
  const listen = (event, handler) => {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => unlisten(event, id));
  };
  const emit = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const [id, handler] of [...set]) {
      try {
        handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };
  const freeze = Object.freeze;
  const define = (name, value) =>
    Object.defineProperty(window, name, { value: freeze(value), enumerable: false });
  define('__TOLVENMARK_INTERNALS__', { invoke, emit });
  define('__TOLVENMARK__', {
    invoke,
    core: freeze({ invoke }),
    event: freeze({ listen, unlisten }),
  });
})();
