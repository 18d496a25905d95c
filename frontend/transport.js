// The window's only road to the core: REST-like calls mapped to named commands, the
// "engine-event" subscription and the live-screen stream calls, all through the shell's
// bridge object.
(function () {
  "use strict";

  const bridge = () => window.__MAVRIKON__ || {};

  function shellInvoke(cmd, args) {
    return bridge().invoke(cmd, args === undefined ? {} : args);
  }

  function createShellChannel(onMessage) {
    const Channel = bridge().Channel;
    if (typeof Channel !== "function") return null;
    const channel = new Channel();
    channel.onmessage = (message) => {
      if (typeof onMessage === "function") onMessage(message);
    };
    return channel;
  }

  function queryInt(path, name, fallback) {
    const url = new URL(path, window.location.origin);
    const raw = url.searchParams.get(name);
    return parseInt(raw === null || raw === "" ? fallback : raw, 10);
  }

  const body = (b) => (b === undefined || b === null ? {} : b);

  const COMMAND_MAP = {
    "GET /api/stats": { cmd: "get_stats" },
    "GET /api/stats/claims": {
      cmd: "get_claims",
      params: (path) => ({ limit: queryInt(path, "limit", "50"), offset: queryInt(path, "offset", "0") }),
    },
    "GET /api/settings": { cmd: "get_settings" },
    "PATCH /api/settings": { cmd: "patch_settings", transform: (b) => ({ settings: body(b).settings || {} }) },
    "POST /api/database/cleanup-moving-gems": { cmd: "cleanup_moving_gems", wrapOk: true },
    "GET /api/database/export": { cmd: "export_database_to_file" },
    "GET /api/health/preview": { cmd: "health_preview" },
    "POST /api/database/import": { cmd: "import_database_from_file" },
    "POST /api/log/export": { cmd: "export_activity_log", transform: (b) => ({ text: body(b).text || "" }) },
    "POST /api/profile/share-images": {
      cmd: "export_share_images",
      transform: (b) => ({ images: body(b).images || [] }),
    },
    "POST /api/support/prepare": { cmd: "prepare_support_report", transform: (b) => ({ input: body(b) }) },
    "POST /api/support/send": { cmd: "send_support_report", transform: (b) => ({ draftId: body(b).draft_id }) },
    "POST /api/support/save": { cmd: "save_support_report", transform: (b) => ({ draftId: body(b).draft_id }) },
    "POST /api/adb/pair": {
      cmd: "pair_wireless_device",
      transform: (b) => ({
        pairingAddress: body(b).pairing_address,
        deviceAddress: body(b).device_address,
        pairingCode: body(b).pairing_code,
      }),
    },
    "GET /api/game/save/export": { cmd: "export_game_save_to_file" },
    "GET /api/game/profile": { cmd: "get_game_profile" },
    "POST /api/game/profile/refresh": { cmd: "refresh_game_profile" },
    "GET /api/game/tool-export": { cmd: "get_game_tool_export" },
    "GET /api/controls": { cmd: "list_game_controls" },
    "GET /api/device-controls": { cmd: "list_device_controls" },
    "GET /api/app-info": { cmd: "get_app_info" },
    "POST /api/open-url": {
      cmd: "open_external_url",
      transform: (b) => ({ url: body(b).url === undefined || body(b).url === null ? "" : String(body(b).url) }),
    },
    "GET /api/screen/info": { cmd: "get_screen_info" },
    "GET /api/screen/frame": { cmd: "get_screen_frame" },
    "GET /api/screen/stream/status": { cmd: "get_screen_stream_status" },
    "POST /api/screen/stream/stop": { cmd: "stop_screen_stream" },
    "POST /api/screen/control": { cmd: "screen_control_event" },
    "GET /api/engine/status": { cmd: "get_engine_status" },
    "POST /api/engine/start": { cmd: "engine_start" },
    "POST /api/engine/stop": { cmd: "engine_stop" },
    "GET /api/updates/status": { cmd: "get_update_status" },
    "POST /api/updates/check": { cmd: "check_for_updates" },
    "POST /api/updates/dismiss": { cmd: "dismiss_update" },
    "POST /api/updates/open-download": { cmd: "open_update_download" },
    "GET /api/automations": { cmd: "list_automations" },
    "PATCH /api/automations/": null,
  };

  function findCommand(method, path) {
    const base = path.split("?")[0];
    const exact = method + " " + base;
    let entry;
    if (Object.prototype.hasOwnProperty.call(COMMAND_MAP, exact)) {
      entry = COMMAND_MAP[exact];
    } else {
      for (const key of Object.keys(COMMAND_MAP)) {
        const blank = key.indexOf(" ");
        const m = key.slice(0, blank);
        const p = key.slice(blank + 1);
        if (m === method && p.endsWith("/") && base.startsWith(p)) {
          entry = COMMAND_MAP[key];
          break;
        }
      }
    }
    return entry && entry.cmd ? entry : null;
  }

  const DYNAMIC_ROUTES = [
    { method: "POST", pattern: /^\/api\/controls\/(.+)$/, cmd: "execute_game_control", args: (rest) => ({ action: rest }) },
    {
      method: "POST",
      pattern: /^\/api\/device-controls\/(.+)$/,
      cmd: "execute_device_control",
      args: (rest) => ({ action: rest }),
    },
    {
      method: "PATCH",
      pattern: /^\/api\/automations\/(.+)$/,
      cmd: "patch_automation",
      args: (rest, b) => Object.assign({ name: rest }, body(b)),
    },
  ];

  function matchDynamicRoute(method, path) {
    for (const route of DYNAMIC_ROUTES) {
      if (route.method !== method) continue;
      const m = route.pattern.exec(path);
      if (m) return { cmd: route.cmd, args: route.args.bind(null, m[1]) };
    }
    return null;
  }

  function wrapResult(answer, addOk) {
    let value = answer;
    if (value === null || value === undefined) {
      value = addOk ? { ok: true } : {};
    } else if (addOk && typeof value === "object" && !Array.isArray(value) && !("ok" in value)) {
      value.ok = true;
    }
    return {
      ok: true,
      status: 200,
      json: () => Promise.resolve(value),
      text: () => Promise.resolve(JSON.stringify(value)),
    };
  }

  let screenStreamOperationQueue = Promise.resolve();

  function queueScreenStreamOperation(operation) {
    const next = screenStreamOperationQueue.then(operation, operation);
    screenStreamOperationQueue = next.then(
      () => undefined,
      () => undefined,
    );
    return next;
  }

  async function get(path) {
    const entry = findCommand("GET", path);
    if (!entry) throw new Error("No command for GET " + path);
    const answer = await shellInvoke(entry.cmd, entry.params ? entry.params(path) : {});
    return answer === null || answer === undefined ? {} : answer;
  }

  async function write(method, path, b) {
    const route = matchDynamicRoute(method, path);
    if (route) {
      const args = method === "PATCH" ? route.args(b) : route.args();
      return wrapResult(await shellInvoke(route.cmd, args), false);
    }
    const entry = findCommand(method, path);
    if (!entry) throw new Error("No command for " + method + " " + path);
    const args = entry.transform ? entry.transform(body(b)) : body(b);
    return wrapResult(await shellInvoke(entry.cmd, args), method === "POST" && !!entry.wrapOk);
  }

  const post = (path, b) => write("POST", path, b);
  const patch = (path, b) => write("PATCH", path, b);

  function startScreenStream(handlers) {
    const channel = createShellChannel(handlers && handlers.onEvent);
    if (!channel) {
      return Promise.resolve({
        ok: false,
        running: false,
        state: "error",
        error: "The shell's channel interface is unavailable; the live screen cannot start.",
      });
    }
    return queueScreenStreamOperation(() => shellInvoke("start_screen_stream", { onEvent: channel }));
  }

  function stopScreenStream() {
    return queueScreenStreamOperation(() => shellInvoke("stop_screen_stream", {}));
  }

  function getScreenStreamStatus() {
    return shellInvoke("get_screen_stream_status", {});
  }

  async function acknowledgeScreenVideo(streamId, sequence) {
    await shellInvoke("acknowledge_screen_video", { streamId, sequence });
  }

  function sendScreenControl(event) {
    const args = Object.assign({}, event);
    if ("event_type" in args && !("eventType" in args)) args.eventType = args.event_type;
    delete args.event_type;
    return shellInvoke("screen_control_event", args);
  }

  function connectEvents(handlers) {
    const h = handlers || {};
    let closed = false;
    let remover = null;
    (async () => {
      try {
        const events = bridge().event;
        if (!events || typeof events.listen !== "function") {
          throw new Error("The shell's event interface is not available; events will not be received.");
        }
        const unlisten = await events.listen("engine-event", (event) => {
          if (typeof h.onMessage === "function") h.onMessage(event.payload);
        });
        if (closed) {
          unlisten();
          return;
        }
        remover = unlisten;
        if (typeof h.onOpen === "function") h.onOpen();
      } catch (error) {
        console.warn("engine-event subscription failed:", error);
        if (typeof h.onError === "function") h.onError(error);
        if (typeof h.onClose === "function") {
          h.onClose({ code: 0, reason: (error && error.message) || String(error), wasClean: false });
        }
      }
    })();
    return {
      close() {
        closed = true;
        if (remover) {
          remover();
          remover = null;
        }
      },
    };
  }

  window.transport = {
    get,
    post,
    patch,
    startScreenStream,
    acknowledgeScreenVideo,
    stopScreenStream,
    getScreenStreamStatus,
    sendScreenControl,
    connectEvents,
  };
})();
