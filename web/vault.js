// Chat vault facade: a placeholder that keeps sessions in memory until the
// encrypted vault is built.
const memory = new Map();

export const Vault = {
  async init() {},
  async list() {
    return [...memory.values()].map((s) => ({ id: s.id, title: s.title || '', updated: s.updated || 0 }));
  },
  async load(id) {
    return memory.get(id) || null;
  },
  async save(session) {
    memory.set(session.id, session);
  },
  async remove(id) {
    memory.delete(id);
  },
};

export const PassphraseCrypto = {
  async encrypt() {
    throw new Error('passphrase envelope not built yet');
  },
  async decrypt() {
    throw new Error('passphrase envelope not built yet');
  },
};

export async function purgeWebData() {}
