// The DTLS fingerprint of an SDP text in the form both sides sign: the hash algorithm in
// lower case, one space, the value in upper case ("sha-256 AB:CD:..."). Only the first
// fingerprint line counts; the attribute name matches in any letter case. No fingerprint
// gives "". White space and letter case are ASCII only, exactly as the PC reads them, so
// both sides derive the same text from any SDP.
const FP = /a=fingerprint:([^ \t\n\v\f\r]+) ([^ \t\n\v\f\r]+)/i;

const asciiLower = (s) => s.replace(/[A-Z]+/g, (m) => m.toLowerCase());
const asciiUpper = (s) => s.replace(/[a-z]+/g, (m) => m.toUpperCase());

export function fingerprint(sdp) {
  const m = FP.exec(String(sdp));
  if (!m) return "";
  return asciiLower(m[1]) + " " + asciiUpper(m[2]);
}

// True when every fingerprint line of the SDP names the same certificate as the first one.
// Only the first line is signed, so an SDP carrying a second, different fingerprint would
// let whoever added it answer the DTLS handshake unnoticed: such an offer is refused.
export function fingerprintsAgree(sdp) {
  const all = new RegExp(FP.source, "gi");
  const first = fingerprint(sdp);
  for (const m of String(sdp).matchAll(all)) {
    if (asciiLower(m[1]) + " " + asciiUpper(m[2]) !== first) return false;
  }
  return true;
}

// The text a side signs for its session description: nonce, "|", its own fingerprint.
export function signedText(nonce, sdp) {
  return String(nonce) + "|" + fingerprint(sdp);
}
