/*
 * Supplies the script that gives a page its side of the link to the native core, over WebKit
 * message handlers. A command leaves through invoke as JSON text, and the reply comes back as JSON
 * text that is parsed for the caller. Bulk data runs the other way: a Channel passed among the
 * arguments travels as a prefixed id, while its frames arrive on a fetched stream under the same
 * id. Byte counts posted to a second handler pace that stream. Events use neither path: _dispatch
 * hands batches of name and payload pairs to the handlers that listen registered.
 */
#include "shell/bridge.hpp"

namespace shell::bridge {

// The order inside invoke matters: it collects the channels while serialising, then waits for
// their streams to open before posting, so a refused stream rejects the call and the command is
// not sent. An undefined, null or empty reply becomes null, since JSON.parse would throw on it.
// Unlistening drops the local entry first, so delivery stops at once and a second call does
// nothing.
std::string_view script() {
  // Chunk borders need not match frame borders, so _need keeps a decoded header until its payload
  // is complete. Header bytes 1, 0, 0, 1, 4 mean kind 1 and 256 + 4 = 260 bytes; the unsigned
  // shift keeps sizes from 2^31 up positive. _take copies, so payload.buffer holds that payload
  // alone, and size 0 bypasses it because no chunk may be left. Acknowledgements carry the running
  // total: with chunks of 100000 bytes the first goes out at 300000, the next at 600000.
  static constexpr std::string_view text = R"JS((function () {
  "use strict";
  if (window.__MAVRIKON__) return;
  const post = (text) => window.webkit.messageHandlers.mavrikon.postMessage(text);
  const flow = (text) => window.webkit.messageHandlers.mavrikon_channel.postMessage(text);
  // A quarter of the core's window: it never waits on a report the page is holding back.
  const ACK_BYTES = 262144;
  const PREFIX = "__CHANNEL__:";

  function randomId() {
    const b = new Uint8Array(16);
    crypto.getRandomValues(b);
    return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  }

  // Frames: kind byte (0 JSON text, 1 bytes, 2 opened), big-endian u32 length, payload.
  class Channel {
    constructor() {
      this.id = randomId();
      this.onmessage = null;
      this._chunks = [];
      this._length = 0;
      this._need = null;
      this._decoder = new TextDecoder();
      this._closed = false;
      this._consumed = 0;
      this._acked = 0;
      this.ready = fetch("/__channel__/" + this.id, { cache: "no-store" }).then((response) => {
        if (!response.ok || !response.body) throw new Error("channel refused");
        this._reader = response.body.getReader();
        // Closed before the stream arrived: end it now, or the core would write on unread.
        if (this._closed) this._end();
        else this._pump();
      });
    }
    close() {
      if (this._closed) return;
      this._closed = true;
      if (this._reader) this._end();
    }
    _end() {
      this._reader.cancel().catch(() => {});
      // The web view may drop its end of the stream late: tell the core directly.
      post(JSON.stringify({ cmd: "resources:close", args: { rid: this.id } })).catch(() => {});
    }
    _take(n) {
      const first = this._chunks[0];
      let out;
      if (first.length >= n) {
        out = first.slice(0, n);
        if (first.length === n) this._chunks.shift();
        else this._chunks[0] = first.subarray(n);
      } else {
        out = new Uint8Array(n);
        let at = 0;
        while (at < n) {
          const c = this._chunks[0];
          const k = Math.min(c.length, n - at);
          out.set(c.subarray(0, k), at);
          at += k;
          if (k === c.length) this._chunks.shift();
          else this._chunks[0] = c.subarray(k);
        }
      }
      this._length -= n;
      return out;
    }
    _deliver(kind, payload) {
      if (kind === 2 || typeof this.onmessage !== "function") return;
      let message;
      if (kind === 1) message = payload.buffer;
      else message = JSON.parse(this._decoder.decode(payload));
      try {
        this.onmessage(message);
      } catch (e) {
        console.error("channel handler failed:", e);
      }
    }
    async _pump() {
      try {
        for (;;) {
          const { value, done } = await this._reader.read();
          if (done) break;
          if (!value || value.length === 0) continue;
          this._chunks.push(value);
          this._length += value.length;
          for (;;) {
            if (this._need === null) {
              if (this._length < 5) break;
              const h = this._take(5);
              this._need = { kind: h[0], size: ((h[1] << 24) >>> 0) + (h[2] << 16) + (h[3] << 8) + h[4] };
            }
            if (this._length < this._need.size) break;
            const { kind, size } = this._need;
            this._need = null;
            this._deliver(kind, size === 0 ? new Uint8Array(0) : this._take(size));
          }
          // The core sends only so far ahead of what was consumed here.
          this._consumed += value.length;
          if (this._consumed - this._acked >= ACK_BYTES) {
            this._acked = this._consumed;
            flow(this.id + " " + this._consumed);
          }
        }
      } catch (e) {
        console.warn("channel read ended:", e);
      }
    }
  }

  async function invoke(cmd, args) {
    const channels = [];
    const text = JSON.stringify({ cmd: cmd, args: args === undefined ? {} : args }, function (key, value) {
      const raw = this[key];
      if (raw instanceof Channel) {
        channels.push(raw);
        return PREFIX + raw.id;
      }
      return value;
    });
    await Promise.all(channels.map((c) => c.ready));
    let answer;
    try {
      answer = await post(text);
    } catch (e) {
      throw e && typeof e === "object" && "message" in e ? e.message : e;
    }
    return answer === undefined || answer === null || answer === "" ? null : JSON.parse(answer);
  }

  const listeners = new Map();
  async function listen(name, handler) {
    const id = await invoke("event:listen", { event: name });
    listeners.set(id, { name: name, handler: handler });
    return () => {
      if (!listeners.delete(id)) return;
      invoke("event:unlisten", { event: name, eventId: id }).catch(() => {});
    };
  }

  function dispatch(batch) {
    for (const [name, payload] of batch) {
      for (const [id, l] of listeners) {
        if (l.name !== name) continue;
        try {
          l.handler({ event: name, id: id, payload: payload });
        } catch (e) {
          console.error("event handler failed:", e);
        }
      }
    }
  }

  Object.defineProperty(window, "__MAVRIKON__", {
    value: Object.freeze({ invoke: invoke, Channel: Channel, event: Object.freeze({ listen: listen }), _dispatch: dispatch }),
    writable: false,
    configurable: false,
  });
})();
)JS";
  // The view points into a string literal, so it stays valid for the life of the process and
  // callers need not copy it. Running the text twice in one page is harmless: the guard at its top
  // returns once the global exists.
  return text;
}

}  // namespace shell::bridge
