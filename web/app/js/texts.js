// Words the app shows.

export function pairError(why) {
  switch (why) {
    case "wrong":
    case "nocode":
      return "That code is wrong or has expired. Make a new one on the PC.";
    case "bad":
      return "The PC could not accept this phone's key. Try again.";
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

export const security = "Security check failed: this is not the PC you paired with";
export const securityMore = "Someone may be trying to intercept the connection. Nothing was sent back.";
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
