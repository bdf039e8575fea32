// Words the app shows.

export function pairError(why) {
  switch (why) {
    case "wrong":
    case "nocode":
      return "That code is wrong or has expired. Make a new one on the PC.";
    case "bad":
      return "The pairing did not check out, so nothing was stored. Try again.";
    case "denied":
      return "The PC did not allow this phone (it was refused there, or not answered within 2 minutes). Make a new code on the PC to try again.";
    case "inuse":
      return "Another phone is pairing with this code right now. If that is not yours, refuse it on the PC and make a new code.";
    case "proof":
      return "The answer did not come from the PC that showed this QR code, so this phone did not pair and nothing was stored. Scan the QR code again, or type the code.";
    case "otherkey":
      return otherKey;
    case "cancel":
      return "Pairing cancelled.";
    case "conflict":
      return "That code can't be used right now. Make a new one on the PC.";
    case "rate":
      return "Too many pairing attempts from this network. Wait a few minutes, then try again.";
    case "busy":
      return "The service is busy. Try again in a moment.";
    case "timeout":
      return "The PC did not answer. Check that Tovi Remote is running on it and try again.";
    default:
      return "Can't reach the service. Check your connection and try again.";
  }
}

export const otherKey = "This PC answered with a different key. If Tovi Remote was reinstalled there, remove the PC here and pair again.";
export const checkHint = "On the PC, allow this phone if it shows the same number";
// How the PC is checked, shown on the pairing form.
export const byNumber = "You will compare a number shown here with the one on the PC, and allow this phone there.";
export const byQr = "From the PC's QR code: the PC proves it showed this code, so there is no number to compare.";

export const security = "Security check failed: this is not the PC you paired with";
export const securityMore = "Someone may be trying to intercept the connection. Nothing was sent back.";
export const stalled = (pc) => `No picture from ${pc} — reconnecting`;
export const denied = (pc) => `This phone is no longer paired with ${pc}. Make a new code on the PC.`;

export function stateLine(state, pc, detail = {}) {
  switch (state) {
    case "hub":
      return "Connecting to the hub…";
    case "hubdown":
      return "Can't reach the hub.";
    case "offline":
      return `${pc} is offline.`;
    case "waiting":
      return `Waiting for ${pc}…`;
    case "connecting":
      return "Connecting…";
    case "reconnecting":
      return `Reconnecting… (${detail.attempt} of ${detail.of})`;
    case "security":
      return security;
    case "denied":
      return denied(pc);
    case "failed":
      return `The connection to ${pc} was lost.`;
    default:
      return "";
  }
}

export const iosHint =
  "On iPhone and iPad, add this app to your Home Screen before pairing: tap Share, then Add to Home Screen, and pair from there. Safari may otherwise forget this phone after a week.";
