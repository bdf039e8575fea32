// What this browser can do, and what it is.

// Features the app cannot work without, each with the words shown when it is missing.
export function missingFeatures(g = globalThis) {
  const missing = [];
  if (!g.isSecureContext || !(g.crypto && g.crypto.subtle)) {
    missing.push("a secure connection (open the app's https:// address)");
  }
  if (!g.indexedDB) missing.push("storage for this phone's key (leave private browsing)");
  if (!g.RTCPeerConnection) missing.push("WebRTC video (use an up-to-date Chrome, Safari or Firefox)");
  if (!g.WebSocket) missing.push("WebSockets");
  return missing;
}

// iPhone, iPad (which may claim to be a Mac), iPod.
export function isIOS(ua, maxTouchPoints = 0) {
  return /iPhone|iPad|iPod/.test(ua) || (/Macintosh/.test(ua) && maxTouchPoints > 1);
}

// Started from the home screen rather than in a browser tab.
export function isStandalone(g = globalThis) {
  if (g.navigator && g.navigator.standalone === true) return true;
  return !!(g.matchMedia && g.matchMedia("(display-mode: standalone)").matches);
}

// A name the user recognises for this phone, from what the browser tells about it.
export function phoneName(ua, model = "") {
  if (model && model.trim()) return model.trim().slice(0, 40);
  const android = /Android [\d.]+; (?:[a-z]{2}[-_][A-Za-z]{2}; )?([^;)]+?)(?: Build\/[^;)]*)?[;)]/.exec(ua);
  if (android && android[1] && android[1] !== "K") return android[1].trim().slice(0, 40);
  if (/iPad/.test(ua)) return "iPad";
  if (/iPhone/.test(ua)) return "iPhone";
  if (/Android/.test(ua)) return "Android phone";
  return "Phone";
}

// True when the browser says the phone is on a mobile network.
export function onCellular(nav = globalThis.navigator) {
  const c = nav && nav.connection;
  return !!c && c.type === "cellular";
}
