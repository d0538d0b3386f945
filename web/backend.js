// The page's one connection to the native side: command invocation and
// native events, found afresh on every call.

function api() {
  return typeof window === 'undefined' ? null : window.__TOLVENMARK__ || null;
}

export function hostInvoke() {
  if (typeof window === 'undefined') return null;
  const a = api();
  if (a && a.core && typeof a.core.invoke === 'function') return a.core.invoke;
  if (a && typeof a.invoke === 'function') return a.invoke;
  const internals = window.__TOLVENMARK_INTERNALS__;
  return internals && typeof internals.invoke === 'function' ? internals.invoke : null;
}

export function isNativeHost() {
  return typeof hostInvoke() === 'function';
}

// A command's failure rejects with an Error whose message is the failure text.
async function call(cmd, args) {
  const invoke = hostInvoke();
  if (!invoke) throw new Error('not running inside the application');
  try {
    return await invoke(cmd, args || {});
  } catch (e) {
    throw new Error(typeof e === 'string' ? e : e && e.message ? e.message : String(e));
  }
}

async function listen(event, fn) {
  const a = api();
  if (!a || !a.event || typeof a.event.listen !== 'function') return () => {};
  return a.event.listen(event, (e) => {
    try {
      fn(e.payload);
    } catch (_) {
      // one bad handler must not break the subscription
    }
  });
}

export const Backend = {
  invoke: call,
  state: () => call('state', {}),
  localState: () => call('local_state', {}),
  smartAvailable: () => (isNativeHost() ? call('smart_available', {}) : Promise.resolve(false)),
  cancelChat: () => (isNativeHost() ? call('cancel_chat', {}) : Promise.resolve()),
  openExternal: (url) => call('open_external', { url }),
  onMixnetPhase: (callback) => listen('mixnet-phase', callback),
};
