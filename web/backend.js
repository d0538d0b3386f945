// The page's one connection to whatever answers it: the native commands and
// events inside the app, a development bridge over HTTP on the development
// server. The choice is made on every call, never once at import.

const NOT_READY = "the app's command bridge is not ready — try again";
const NO_VAULT = 'the native vault exists only in the application';
const NO_UPLOAD = 'no chunked upload in dev';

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

// Only the development server is an http(s) origin; inside the app the page
// comes from the shell's own scheme.
function onHttpOrigin() {
  const loc = typeof location !== 'undefined' ? location : typeof window !== 'undefined' ? window.location : null;
  const p = loc && typeof loc.protocol === 'string' ? loc.protocol : '';
  return p === 'http:' || p === 'https:';
}

// True inside the app, even before the shell object is there: off the
// development server nothing else may answer.
export function isNativeHost() {
  return typeof hostInvoke() === 'function' || !onHttpOrigin();
}

function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const reject = (text) => Promise.reject(new Error(text));
const numberOrNull = (v) => (typeof v === 'number' && !Number.isNaN(v) ? v : null);

function canListen() {
  const a = api();
  return !!(a && a.event && typeof a.event.listen === 'function');
}

// Subscribes `name`; a throwing callback never breaks the subscription.
// Resolves the unsubscribe function, or a no-op when events are missing.
async function listen(name, fn) {
  if (!canListen()) return () => {};
  const off = await api().event.listen(name, (e) => {
    try {
      fn(e ? e.payload : undefined);
    } catch (_) {
      // one bad handler must not stop the others
    }
  });
  return typeof off === 'function' ? off : () => {};
}

async function unsubscribeAll(offs) {
  for (const off of offs) {
    try {
      await off();
    } catch (_) {
      // nothing to do about a failed unsubscribe
    }
  }
}

// Feeds a one-piece answer out so it reads like a stream: at most about 40
// slices of at least 24 characters, 12 ms apart.
async function reveal(text, onDelta) {
  const step = Math.max(24, Math.ceil(text.length / 40));
  for (let i = 0; i < text.length; i += step) {
    onDelta(text.slice(i, i + step));
    await sleep(12);
  }
}

// Calls at most one of onDone / onError, once.
function settleOnce(handlers) {
  let settled = false;
  return {
    done(v) {
      if (settled) return;
      settled = true;
      if (handlers.onDone) handlers.onDone(v);
    },
    error(m) {
      if (settled) return;
      settled = true;
      if (handlers.onError) handlers.onError(m);
    },
    get settled() {
      return settled;
    },
  };
}

export function nativeBackend(invoke) {
  const call = async (cmd, args) => {
    try {
      return await invoke(cmd, args || {});
    } catch (e) {
      throw new Error(errorText(e));
    }
  };
  return {
    state: () => call('state', {}),
    localState: () => call('local_state', {}),
    setServer: (address) => call('set_server', { address }),
    accountNew: (force) => call('account_new', { force: !!force }),
    accountReveal: () => call('account_reveal', {}),
    accountRestore: (mnemonic, force) => call('account_restore', { mnemonic, force: !!force }),
    accountDelete: (force) => call('account_delete', { force: !!force }),
    accountMigrateQr: () => call('account_migrate_qr', {}),
    pickImage: (source) => call('pick_image', { source }),
    credit: () => reject('this build uses real payments — pick an amount to raise an invoice'),
    invoice: (usd, method, testnet) => call('invoice', { usd, method, testnet: !!testnet }),
    invoiceStatus: (id) => call('invoice_status', { id }),
    invoiceCancel: (id) => call('invoice_cancel', { id }),
    ocr: (image) => call('ocr_scan', { image }),
    pdfText: (image) => call('pdf_text', { image }),
    pdfOcr: (image) => call('pdf_ocr', { image }),
    pdfPages: (image) => call('pdf_pages', { image }),
    smartAvailable: () => call('smart_available', {}),
    smartDetect: (texts, labels) => call('smart_detect', { texts, labels }),
    collect: () => call('collect', {}),
    redeem: () => call('redeem', {}),
    mixnetRoute: () => call('mixnet_route', {}),
    mixnetPing: () => call('mixnet_ping', {}),
    cancelChat: () => call('cancel_chat', {}),
    chatKept: (turn) => call('chat_kept', { turn: String(turn) }),
    chatStored: (turn) => call('chat_stored', { turn: String(turn) }),
    appResumed: (hiddenMs, force) => {
      const ms = typeof hiddenMs === 'number' && Number.isFinite(hiddenMs) ? Math.max(0, Math.round(hiddenMs)) : 0;
      return call('app_resumed', { hiddenMs: ms, force: !!force });
    },
    onMixnetPhase: (callback) => listen('mixnet-phase', callback),
    listEntryGateways: () => call('list_entry_gateways', {}),
    setEntryGateway: (id) => call('set_entry_gateway', { id }),
    setMixnetPerf: (coverMs, mixMs, sendMs, continuous) =>
      call('set_mixnet_perf', { coverMs, mixMs, sendMs, continuous }),
    openExternal: (url) => call('open_external', { url }),
    vaultList: () => call('vault_list', {}),
    vaultLoad: (id) => call('vault_load', { id }),
    vaultSave: (session, updated) =>
      call('vault_save', { session, updated: numberOrNull(updated) }),
    vaultRemove: (id) => call('vault_remove', { id }),
    vaultPurgeWebdata: () => call('vault_purge_webdata', {}),
    pendingLoad: () => call('pending_load', {}),
    pendingSave: (list) => call('pending_save', { list }),
    saveImage: (dataB64, filename) => call('save_image', { data: dataB64, filename }),
    shareText: (filename, text) => call('share_text', { filename, text }),
    uploadBegin: (mimeType, totalBytes) => call('upload_begin', { mimeType, totalBytes }),
    uploadChunk: (uploadId, seq, data) => call('upload_chunk', { uploadId, seq, data }),
    async uploadPipeline(uploadId, chunks, onProgress) {
      const offs = [];
      try {
        if (onProgress && canListen()) offs.push(await listen('upload-progress', onProgress));
        return await call('upload_pipeline', { uploadId, chunks });
      } finally {
        await unsubscribeAll(offs);
      }
    },
    async chat(body, handlers) {
      const h = handlers || {};
      const once = settleOnce(h);
      const offs = [];
      try {
        if (h.onPhase && canListen()) {
          offs.push(await listen('chat-sent', () => h.onPhase('sent')));
          offs.push(await listen('chat-redeeming', () => h.onPhase('redeeming')));
          offs.push(await listen('image-progress', (p) => h.onPhase('image', p)));
          offs.push(await listen('chat-route', () => h.onPhase('route')));
          offs.push(await listen('chat-waiting', () => h.onPhase('waiting')));
        }
        const b = body || {};
        const answer = await call('chat', {
          model: b.model,
          messages: b.messages,
          maxTokens: b.maxTokens,
          free: !!b.free,
          live: !!b.live,
          thinkingBudget: numberOrNull(b.thinkingBudget),
          bigReply: !!b.bigReply,
          retry: !!b.retry,
          imageSize: typeof b.imageSize === 'string' ? b.imageSize : null,
          turn: typeof b.turn === 'string' && b.turn ? b.turn : null,
        });
        if (h.onPhase) h.onPhase('receiving');
        // The native side has let go of the request it kept: the page keeps
        // the answer before it is shown piece by piece.
        if (h.onReceived) {
          try {
            await h.onReceived(answer);
          } catch (_) {
            // shown all the same; onDone saves it again
          }
        }
        const text = answer && typeof answer.text === 'string' ? answer.text : '';
        if (text && h.onDelta) await reveal(text, h.onDelta);
        once.done(answer == null ? {} : answer);
      } catch (e) {
        once.error(errorText(e));
      } finally {
        await unsubscribeAll(offs);
      }
    },
  };
}

// Development bridge: one HTTP request to the page's own origin.
export async function jsonCall(method, path, body) {
  const init = { method };
  if (body !== undefined) {
    init.headers = { 'content-type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  let data = {};
  try {
    const text = await res.text();
    data = text ? JSON.parse(text) : {};
  } catch (_) {
    data = {};
  }
  if (res.status < 200 || res.status > 299) {
    const msg = data && typeof data.error === 'string' && data.error ? data.error : 'HTTP ' + res.status;
    throw new Error(msg);
  }
  return data;
}

// The development chat stream: "data: {json}" lines.
export async function streamChat(body, handlers) {
  const h = handlers || {};
  const once = settleOnce(h);
  let res;
  try {
    res = await fetch('/chat', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
  } catch (_) {
    once.error('backend unreachable — is the dev server up?');
    return;
  }
  if (res.status < 200 || res.status > 299 || !res.body) {
    let msg = 'error ' + res.status;
    try {
      const data = JSON.parse(await res.text());
      if (data && typeof data.error === 'string' && data.error) msg = data.error;
    } catch (_) {
      // keep the status text
    }
    once.error(msg);
    return;
  }
  if (h.onPhase) h.onPhase('sent');
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  let first = true;
  // Returns true once the stream has answered.
  const line = (raw) => {
    const l = raw.trim();
    if (!l.startsWith('data:')) return false;
    const rest = l.slice(5).trim();
    if (!rest) return false;
    let ev;
    try {
      ev = JSON.parse(rest);
    } catch (_) {
      return false; // a complete line that does not parse is skipped
    }
    if (!ev || typeof ev !== 'object') return false;
    if (first) {
      first = false;
      if (h.onPhase) h.onPhase('receiving');
    }
    if (ev.error !== undefined) {
      once.error(errorText(ev.error));
      return true;
    }
    if (ev.delta !== undefined && h.onDelta) h.onDelta(ev.delta);
    if (ev.done !== undefined) {
      once.done(ev);
      return true;
    }
    return false;
  };
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (value) buffer += decoder.decode(value, { stream: true });
      if (done) buffer += decoder.decode() + '\n';
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        const raw = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        if (line(raw)) {
          reader.cancel().catch(() => {});
          return;
        }
      }
      if (done) break;
    }
  } catch (e) {
    once.error(errorText(e));
    return;
  }
  once.error('the development stream ended without an answer');
}

function download(href, filename) {
  const a = document.createElement('a');
  a.href = href;
  a.download = filename;
  a.rel = 'noopener';
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
}

export const httpBackend = {
  state: () => jsonCall('GET', '/api/state'),
  localState: () => jsonCall('GET', '/api/state'),
  setServer: async () => ({}),
  accountNew: (force) => jsonCall('POST', '/api/account/new', { force }),
  accountReveal: () => jsonCall('GET', '/api/account/reveal'),
  accountRestore: (mnemonic, force) => jsonCall('POST', '/api/account/restore', { mnemonic, force }),
  accountDelete: (force) => jsonCall('POST', '/api/account/delete', { force }),
  accountMigrateQr: () => jsonCall('GET', '/api/account/migrate-qr'),
  pickImage: () => reject('native picker is iOS-only'),
  credit: (usd) => jsonCall('POST', '/api/credit', { usd }),
  invoice: (usd, method, testnet) => jsonCall('POST', '/api/invoice', { usd, method, testnet: !!testnet }),
  invoiceStatus: (id) => jsonCall('GET', '/api/invoice/' + encodeURIComponent(id)),
  invoiceCancel: (id) => jsonCall('POST', '/api/invoice/cancel', { id }),
  ocr: () => reject('no native OCR in dev'),
  pdfText: () => reject('no native PDF in dev'),
  pdfOcr: () => reject('no native PDF-OCR in dev'),
  pdfPages: () => reject('no native PDF render in dev'),
  smartAvailable: async () => false,
  smartDetect: () => reject('no native semantic guard in dev'),
  collect: () => jsonCall('POST', '/api/collect'),
  redeem: () => jsonCall('POST', '/api/redeem'),
  mixnetRoute: async () => ({ entry: null, exit: null, chosen: null }),
  mixnetPing: () => reject('mixnet ping is native-only'),
  cancelChat: async () => undefined,
  // The development stream keeps no paid request.
  chatKept: async () => null,
  chatStored: async () => null,
  appResumed: async () => ({ action: 'alive', ms: 0 }),
  onMixnetPhase: async () => () => {},
  listEntryGateways: async () => [],
  setEntryGateway: async () => ({ entry_gateway: null }),
  setMixnetPerf: async () => ({}),
  openExternal: async (url) => {
    window.open(url, '_blank', 'noopener,noreferrer');
  },
  vaultList: () => reject(NO_VAULT),
  vaultLoad: () => reject(NO_VAULT),
  vaultSave: () => reject(NO_VAULT),
  vaultRemove: () => reject(NO_VAULT),
  vaultPurgeWebdata: async () => undefined,
  pendingLoad: async () => {
    try {
      const list = JSON.parse(localStorage.getItem('kelvo.pending'));
      return Array.isArray(list) ? list : [];
    } catch (_) {
      return [];
    }
  },
  pendingSave: async (list) => {
    try {
      localStorage.setItem('kelvo.pending', JSON.stringify(list));
    } catch (_) {
      // a full or missing store loses only the development list
    }
  },
  saveImage: async (dataB64, filename, mimeType) => {
    download('data:' + (mimeType || 'image/jpeg') + ';base64,' + dataB64, filename);
    return filename;
  },
  shareText: async (filename, text) => {
    const url = URL.createObjectURL(new Blob([text], { type: 'application/octet-stream' }));
    download(url, filename);
    URL.revokeObjectURL(url);
  },
  uploadBegin: () => reject(NO_UPLOAD),
  uploadChunk: () => reject(NO_UPLOAD),
  uploadPipeline: () => reject(NO_UPLOAD),
  chat: (body, handlers) => streamChat(body, handlers),
};

// The implementation for this call: native with a shell invoke function,
// the development bridge on the development server, else a refusal.
export function pick(name, args) {
  try {
    const invoke = hostInvoke();
    if (typeof invoke === 'function') return Promise.resolve(nativeBackend(invoke)[name](...args));
    if (onHttpOrigin()) return Promise.resolve(httpBackend[name](...args));
    return reject(NOT_READY);
  } catch (e) {
    return Promise.reject(e);
  }
}

export const Backend = Object.freeze(
  Object.fromEntries(Object.keys(httpBackend).map((name) => [name, (...args) => pick(name, args)])),
);
