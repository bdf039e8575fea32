// The PC's monitors: the list the PC sends on the input channel ({"t":"monitors"}), the remote
// view's monitor button (shown only while the PC has more than one; a tap goes to the next
// one) and the choice, remembered per PC by the monitor's name and asked for again in every
// session once the PC's list arrives.

export const MAX_MONITORS = 16;
const MAX_NAME = 64;

// The list of a {"t":"monitors"} message, or null when it is not one or does not fit.
export function parseList(m) {
  if (!m || typeof m !== "object" || m.t !== "monitors" || !Array.isArray(m.list)) return null;
  if (m.list.length === 0 || m.list.length > MAX_MONITORS) return null;
  const list = [];
  for (const e of m.list) {
    if (!e || typeof e !== "object" || !Number.isInteger(e.i) || e.i < 0) return null;
    const name = typeof e.name === "string" ? e.name.slice(0, MAX_NAME) : "";
    list.push({ i: e.i, name, primary: e.primary === true });
  }
  const current = list.findIndex((e) => e.i === m.current);
  return { list, current: current < 0 ? 0 : current };
}

export class MonitorChoice {
  // button: the bar's button element; remembered: the name chosen last on this PC (or null);
  // save(name) keeps a new choice for this PC; send(message) sends on the input channel.
  constructor({ button, remembered = null, save = () => {}, send = () => false }) {
    this.button = button;
    this.remembered = typeof remembered === "string" ? remembered : null;
    this.save = save;
    this.send = send;
    this.list = [];
    this.current = 0;
    this.asked = false; // the remembered monitor was asked for in this session
    this.render();
  }

  // The input channel opened: asks for the list. The PC's messages come to message(), from
  // the channel given here or from the caller.
  open(channel = null) {
    this.list = [];
    this.asked = false;
    this.render();
    if (channel && channel.addEventListener) channel.addEventListener("message", (ev) => this.message(ev.data));
    this.send({ t: "monitors" });
  }

  // One message from the PC (its text, or the object read from it); anything but a monitor
  // list is left alone.
  message(data) {
    let m = data;
    if (typeof data === "string") {
      if (data.length > 65536) return;
      try {
        m = JSON.parse(data);
      } catch {
        return;
      }
    }
    const parsed = parseList(m);
    if (!parsed) return;
    this.list = parsed.list;
    this.current = parsed.current;
    if (!this.asked && this.remembered !== null) {
      this.asked = true;
      const want = this.list.findIndex((e) => e.name === this.remembered);
      if (want >= 0 && want !== this.current) this.send({ t: "monitor", i: this.list[want].i });
    }
    this.render();
  }

  // The button: the next monitor of the list, remembered for this PC.
  next() {
    if (this.list.length < 2) return;
    const to = (this.current + 1) % this.list.length;
    if (!this.send({ t: "monitor", i: this.list[to].i })) return;
    this.current = to;
    this.remembered = this.list[to].name;
    this.asked = true;
    this.save(this.remembered);
    this.render();
  }

  render() {
    const b = this.button;
    if (!b) return;
    b.hidden = this.list.length < 2;
    if (b.hidden) return;
    const m = this.list[this.current];
    b.textContent = String(this.current + 1);
    const label = `Monitor ${this.current + 1} of ${this.list.length}${m.name ? ": " + m.name : ""}`;
    b.setAttribute("aria-label", label);
    b.title = label;
  }
}
