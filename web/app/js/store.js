// What the phone keeps: its key pair (the private half cannot be read back out), the PCs it
// paired with ({pc, keyId, agentPub, name} and per-PC preferences), and its settings. All in
// one IndexedDB database of this origin.

const DB = "tovi-remote";
const VERSION = 1;

function request(r) {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

let dbPromise = null;
function db() {
  if (!dbPromise) {
    dbPromise = new Promise((resolve, reject) => {
      const r = indexedDB.open(DB, VERSION);
      r.onupgradeneeded = () => {
        const d = r.result;
        if (!d.objectStoreNames.contains("keys")) d.createObjectStore("keys");
        if (!d.objectStoreNames.contains("pcs")) d.createObjectStore("pcs", { keyPath: "pc" });
        if (!d.objectStoreNames.contains("settings")) d.createObjectStore("settings");
      };
      r.onsuccess = () => resolve(r.result);
      r.onerror = () => reject(r.error);
      r.onblocked = () => reject(new Error("storage is blocked by another tab"));
    });
  }
  return dbPromise;
}

async function tx(store, mode, fn) {
  const d = await db();
  const t = d.transaction(store, mode);
  const result = await request(fn(t.objectStore(store)));
  await new Promise((resolve, reject) => {
    t.oncomplete = resolve;
    t.onerror = () => reject(t.error);
    t.onabort = () => reject(t.error || new Error("storage aborted"));
  });
  return result;
}

export const getKeyPair = () => tx("keys", "readonly", (s) => s.get("phone"));
export const putKeyPair = (pair) => tx("keys", "readwrite", (s) => s.put(pair, "phone"));

export async function listPcs() {
  const all = (await tx("pcs", "readonly", (s) => s.getAll())) || [];
  return all.sort((a, b) => (a.added || 0) - (b.added || 0));
}
export const getPc = (pc) => tx("pcs", "readonly", (s) => s.get(pc));
export const putPc = (rec) => tx("pcs", "readwrite", (s) => s.put(rec));
export const removePc = (pc) => tx("pcs", "readwrite", (s) => s.delete(pc));

export async function updatePc(pc, fields) {
  const rec = await getPc(pc);
  if (rec) await putPc({ ...rec, ...fields });
}

export const getSetting = (name) => tx("settings", "readonly", (s) => s.get(name));
export const putSetting = (name, value) => tx("settings", "readwrite", (s) => s.put(value, name));

// Asks the browser not to evict this origin's storage; true when granted.
export async function persist() {
  try {
    if (navigator.storage && navigator.storage.persist) {
      if (await navigator.storage.persisted()) return true;
      return await navigator.storage.persist();
    }
  } catch {
    // not offered: storage stays best-effort
  }
  return false;
}
