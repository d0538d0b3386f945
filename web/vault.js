// Conversation store facade: native encrypted files inside the app, the
// browser database on the development bridge (also the source of a one-time
// move into the native store); the passphrase envelope for handover files.
import { Backend, isNativeHost } from './backend.js';

const DB_NAME = 'tolvenmark';
const KEY_ID = 'device-aes-key';
const ENV_TAG = 'tolvenmark-enc@1';
const KDF_ITER = 210000;

const log = (...a) => console.log(...a);
const warn = (...a) => console.warn(...a);

// ---- base64 in blocks, so large buffers never overflow the argument list
export function bytesToB64(bytes) {
  const u = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let s = '';
  for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode.apply(null, u.subarray(i, i + 0x8000));
  return btoa(s);
}
export function b64ToBytes(b64) {
  const s = atob(String(b64));
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i += 0x8000) {
    const end = Math.min(s.length, i + 0x8000);
    for (let j = i; j < end; j++) out[j] = s.charCodeAt(j);
  }
  return out;
}

// ---- browser database (development bridge and migration source)
const idbReq = (r) => new Promise((resolve, reject) => {
  r.onsuccess = () => resolve(r.result);
  r.onerror = () => reject(r.error || new Error('IndexedDB request failed'));
});
function openDb() {
  return new Promise((resolve, reject) => {
    const r = indexedDB.open(DB_NAME, 1);
    r.onupgradeneeded = () => {
      const db = r.result;
      if (!db.objectStoreNames.contains('sessions')) db.createObjectStore('sessions', { keyPath: 'id' });
      if (!db.objectStoreNames.contains('keys')) db.createObjectStore('keys');
    };
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error || new Error('IndexedDB open failed'));
    r.onblocked = () => reject(new Error('IndexedDB open blocked'));
  });
}
const store = (db, name, mode) => db.transaction(name, mode).objectStore(name);
const keyBytes = (v) => {
  const u = v instanceof Uint8Array ? v : v instanceof ArrayBuffer ? new Uint8Array(v) : Array.isArray(v) ? Uint8Array.from(v) : null;
  return u && u.length === 32 ? u : null;
};
const importAes = (raw) => crypto.subtle.importKey('raw', raw, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
async function decryptRecord(key, rec) {
  const b = rec && rec.blob;
  if (!b) throw new Error('record without blob');
  const pt = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: Uint8Array.from(b.iv) }, key, Uint8Array.from(b.ct));
  return JSON.parse(new TextDecoder().decode(pt));
}
function metaOf(s, updated) {
  return { id: s.id, title: s.title || 'untitled', model: s.model, updated: Number(updated) || 0, count: Array.isArray(s.messages) ? s.messages.length : 0 };
}

let legacy = null; // { db, key }
export const LegacyVault = {
  async init() {
    const db = await openDb();
    let raw = keyBytes(await idbReq(store(db, 'keys', 'readonly').get(KEY_ID)));
    if (!raw) {
      raw = crypto.getRandomValues(new Uint8Array(32));
      await idbReq(store(db, 'keys', 'readwrite').put(Array.from(raw), KEY_ID));
    }
    legacy = { db, key: await importAes(raw) };
  },
  async ready() {
    if (!legacy) await LegacyVault.init();
    return legacy;
  },
  async list() {
    const { db, key } = await LegacyVault.ready();
    const recs = await idbReq(store(db, 'sessions', 'readonly').getAll());
    const out = [];
    for (const r of recs) {
      try {
        out.push(metaOf(await decryptRecord(key, r), r.updated));
      } catch (_) {
        // an unreadable record is left out
      }
    }
    return out.sort((a, b) => (b.updated || 0) - (a.updated || 0));
  },
  async load(id) {
    const { db, key } = await LegacyVault.ready();
    const r = await idbReq(store(db, 'sessions', 'readonly').get(id));
    if (!r) return null;
    try {
      return await decryptRecord(key, r);
    } catch (_) {
      return null;
    }
  },
  async save(session) {
    const { db, key } = await LegacyVault.ready();
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const ct = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, new TextEncoder().encode(JSON.stringify(session))));
    await idbReq(store(db, 'sessions', 'readwrite').put({ id: session.id, blob: { iv: Array.from(iv), ct: Array.from(ct) }, updated: Date.now() }));
  },
  async remove(id) {
    const { db } = await LegacyVault.ready();
    await idbReq(store(db, 'sessions', 'readwrite').delete(id));
  },
};

// ---- native store
async function nativeIds() {
  const list = await Backend.vaultList();
  return new Set((Array.isArray(list) ? list : []).map((m) => m && m.id).filter((id) => typeof id === 'string'));
}
function deleteDb() {
  return new Promise((resolve) => {
    try {
      const r = indexedDB.deleteDatabase(DB_NAME);
      r.onsuccess = r.onerror = r.onblocked = () => resolve();
    } catch (_) {
      resolve();
    }
  });
}
// Moves the development database's chats into the native store. Safe to
// interrupt and repeat: only ids the native store does not list are copied.
export async function migrateLegacy() {
  try {
    if (typeof indexedDB === 'undefined' || !indexedDB) return;
    if (typeof indexedDB.databases === 'function') {
      let names = null;
      try {
        names = (await indexedDB.databases()).map((d) => d.name);
      } catch (_) {
        names = null;
      }
      if (names && !names.includes(DB_NAME)) return;
    }
    const db = await openDb();
    let recs = [], raw = null;
    try {
      recs = await idbReq(store(db, 'sessions', 'readonly').getAll());
      raw = keyBytes(await idbReq(store(db, 'keys', 'readonly').get(KEY_ID)));
    } catch (e) {
      db.close();
      throw e;
    }
    if (recs.length && raw) {
      const key = await importAes(raw);
      const have = await nativeIds();
      let failed = 0, unreadable = 0;
      const moved = [];
      for (const r of recs) {
        if (!r || typeof r.id !== 'string' || have.has(r.id)) continue;
        let s;
        try {
          s = await decryptRecord(key, r);
          if (!s || s.id !== r.id) throw new Error('id mismatch');
        } catch (_) {
          unreadable++;
          continue;
        }
        try {
          await Backend.vaultSave(s, Number.isFinite(Number(r.updated)) && r.updated ? Number(r.updated) : Date.now());
          moved.push(r.id);
        } catch (e) {
          failed++;
          warn('[vault] could not move chat', e && e.message ? e.message : e);
        }
      }
      const now = await nativeIds();
      const missing = moved.filter((id) => !now.has(id)).length;
      if (failed || missing) {
        warn('[vault] migration incomplete (' + failed + ' failed, ' + missing + ' unverified) — IndexedDB kept, retrying next start');
        db.close();
        return;
      }
      log('[vault] moved ' + moved.length + ' chat(s) from IndexedDB into the native vault' + (unreadable ? ' (' + unreadable + ' unreadable skipped)' : ''));
    } else if (recs.length) {
      warn('[vault] IndexedDB has chats but no key — they were unreadable before too; dropping the store');
    }
    try {
      await idbReq(store(db, 'keys', 'readwrite').delete(KEY_ID));
    } catch (_) {
      // the whole database goes next
    }
    db.close();
    await deleteDb();
    await purgeWebData();
  } catch (e) {
    warn('[vault] IndexedDB migration postponed:', e && e.message ? e.message : e);
  }
}

export const NativeVault = {
  async init() {
    await Backend.vaultList();
    await migrateLegacy();
  },
  async list() {
    const l = await Backend.vaultList();
    return Array.isArray(l) ? l : [];
  },
  load: (id) => Backend.vaultLoad(id),
  async save(session) {
    await Backend.vaultSave(session, null);
  },
  async remove(id) {
    await Backend.vaultRemove(id);
  },
};

const impl = () => (isNativeHost() ? NativeVault : LegacyVault);
export const Vault = {
  init: () => impl().init(),
  list: () => impl().list(),
  load: (id) => impl().load(id),
  save: (session) => impl().save(session),
  remove: (id) => impl().remove(id),
};

// ---- passphrase envelope for "handover.md.enc"
async function deriveKey(passphrase, salt) {
  const base = await crypto.subtle.importKey('raw', new TextEncoder().encode(String(passphrase)), 'PBKDF2', false, ['deriveKey']);
  return crypto.subtle.deriveKey({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: KDF_ITER }, base,
    { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
}
export const PassphraseCrypto = {
  async encrypt(plaintext, passphrase) {
    const salt = crypto.getRandomValues(new Uint8Array(16));
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const key = await deriveKey(passphrase, salt);
    const ct = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, new TextEncoder().encode(String(plaintext))));
    return JSON.stringify({ tag: ENV_TAG, kdf: 'pbkdf2-sha256:' + KDF_ITER, salt: bytesToB64(salt), iv: bytesToB64(iv), ct: bytesToB64(ct) });
  },
  isEnvelope(text) {
    try {
      const o = JSON.parse(String(text));
      return !!o && typeof o === 'object' && o.tag === ENV_TAG;
    } catch (_) {
      return false;
    }
  },
  async decrypt(envelopeText, passphrase) {
    const o = JSON.parse(String(envelopeText));
    if (!o || typeof o !== 'object' || o.tag !== ENV_TAG) throw new Error('not a Tolvenmark envelope');
    const key = await deriveKey(passphrase, b64ToBytes(o.salt));
    const pt = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: b64ToBytes(o.iv) }, key, b64ToBytes(o.ct));
    return new TextDecoder('utf-8', { fatal: true }).decode(pt);
  },
};

// ---- clears the web view's site data, keeping the page's own settings
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export async function purgeWebData() {
  let snap;
  try {
    snap = [];
    for (let i = 0; i < localStorage.length; i++) {
      const k = localStorage.key(i);
      snap.push([k, localStorage.getItem(k)]);
    }
  } catch (_) {
    return;
  }
  try {
    await Backend.vaultPurgeWebdata();
  } catch (e) {
    warn('[vault] webview purge not available here:', e && e.message ? e.message : e);
    return;
  }
  for (let waited = 0; waited < 3000; waited += 100) {
    try {
      if (localStorage.length === 0) break;
    } catch (_) {
      break;
    }
    await sleep(100);
  }
  const restore = () => {
    try {
      for (const [k, v] of snap) if (localStorage.getItem(k) !== v) localStorage.setItem(k, v);
    } catch (_) {
      // storage gone: nothing to restore into
    }
  };
  restore();
  // Again later, in case the clear landed late.
  setTimeout(restore, 2000);
  log('[vault] webview site data purged; settings restored');
}
