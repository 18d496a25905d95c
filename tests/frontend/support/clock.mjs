// A fake clock for a page: its timers and its `Date` run on a time the test moves.

export class FakeClock {
  constructor(start = Date.parse("2026-03-14T12:00:00.000Z")) {
    this.now = start;
    this.timers = new Map();
    this.nextId = 1;
  }

  // Replaces the window's timers and Date before any page script runs.
  install(window) {
    const clock = this;
    window.setTimeout = (fn, ms = 0, ...args) => clock.add(fn, ms, args, false);
    window.setInterval = (fn, ms = 0, ...args) => clock.add(fn, ms, args, true);
    window.clearTimeout = (id) => clock.timers.delete(id);
    window.clearInterval = (id) => clock.timers.delete(id);
    const RealDate = window.Date;
    class PageDate extends RealDate {
      constructor(...args) {
        if (args.length === 0) super(clock.now);
        else super(...args);
      }
      static now() {
        return clock.now;
      }
    }
    window.Date = PageDate;
  }

  add(fn, ms, args, repeat) {
    const id = this.nextId++;
    const delay = Math.max(0, Number(ms) || 0);
    this.timers.set(id, { fn, args, at: this.now + delay, every: repeat ? Math.max(1, delay) : 0, order: id });
    return id;
  }

  // The timers still waiting, soonest first: [{ at, every }].
  pending() {
    return [...this.timers.values()].sort((a, b) => a.at - b.at || a.order - b.order);
  }

  // Moves time forward, running every timer that falls due, in time order.
  advance(ms) {
    const end = this.now + ms;
    for (;;) {
      const due = this.pending().find((t) => t.at <= end);
      if (!due) break;
      const id = [...this.timers.entries()].find(([, t]) => t === due)[0];
      this.now = due.at;
      if (due.every) due.at += due.every;
      else this.timers.delete(id);
      due.fn(...due.args);
    }
    this.now = end;
  }

  set(iso) {
    this.now = typeof iso === "number" ? iso : Date.parse(iso);
  }
}
