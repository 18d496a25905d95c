#include "app_permissions.hpp"

#include <algorithm>
#include <functional>
#include <set>

namespace app_permissions {
namespace {

std::string kebab(std::string_view operation) {
  std::string out(operation);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// A core area: one allow and one deny permission per operation, and a default set of the
// operations pages may use. Every other operation of the area stays refused.
Manifest area(std::string_view name, std::vector<std::string_view> permitted, std::vector<std::string_view> refused) {
  Manifest m{"core:" + std::string(name), std::string(name) + ":", {}, {}};
  PermissionSet defaults{"default", {}};
  auto add = [&](std::string_view op) {
    m.permissions.push_back({"allow-" + kebab(op), {std::string(op)}, {}});
    m.permissions.push_back({"deny-" + kebab(op), {}, {std::string(op)}});
  };
  for (auto op : permitted) {
    add(op);
    defaults.permissions.push_back("allow-" + kebab(op));
  }
  for (auto op : refused) add(op);
  m.sets.push_back(std::move(defaults));
  return m;
}

// A plugin: permissions by name with the operations they allow.
Manifest plugin(std::string_view name, std::vector<std::pair<std::string_view, std::string_view>> permissions,
                std::vector<std::string_view> defaults) {
  Manifest m{std::string(name), std::string(name) + ":", {}, {}};
  for (auto [permission, op] : permissions) {
    m.permissions.push_back({"allow-" + std::string(permission), {std::string(op)}, {}});
    m.permissions.push_back({"deny-" + std::string(permission), {}, {std::string(op)}});
  }
  PermissionSet set{"default", {}};
  for (auto d : defaults) set.permissions.push_back("allow-" + std::string(d));
  m.sets.push_back(std::move(set));
  return m;
}

const std::vector<std::string_view> CORE_AREAS = {"app",  "event", "image",   "menu",  "path",
                                                  "resources", "tray", "webview", "window"};

std::vector<Manifest> build_manifests() {
  std::vector<Manifest> out;
  out.push_back(Manifest{
      "mavrikon",
      "",
      {Permission{"allow-all-commands",
                  {"get_app_info", "open_external_url", "get_stats", "get_claims", "get_settings", "patch_settings",
                   "get_game_profile", "refresh_game_profile", "get_game_tool_export", "export_database",
                   "import_database", "cleanup_moving_gems", "export_database_to_file", "health_preview",
                   "export_activity_log", "export_share_images", "prepare_support_report", "send_support_report",
                   "save_support_report", "import_database_from_file", "list_device_controls",
                   "execute_device_control", "list_game_controls", "execute_game_control", "pair_wireless_device",
                   "export_game_save_to_file", "input_tap", "input_swipe", "input_key", "input_long_press",
                   "input_down", "input_up", "get_screen_info", "get_screen_frame", "start_screen_stream",
                   "acknowledge_screen_video", "stop_screen_stream", "get_screen_stream_status",
                   "screen_control_event", "get_engine_status", "engine_start", "engine_stop", "get_update_status",
                   "check_for_updates", "dismiss_update", "open_update_download", "list_automations",
                   "patch_automation"},
                  {}}},
      {},
  });
  Manifest core{"core", "", {}, {PermissionSet{"default", {}}}};
  for (auto a : CORE_AREAS) core.sets[0].permissions.push_back("core:" + std::string(a) + ":default");
  out.push_back(std::move(core));

  out.push_back(area("app",
                     {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
                      "remove_listener"},
                     {"app_show", "app_hide", "default_window_icon", "set_app_theme", "fetch_data_store_identifiers",
                      "remove_data_store"}));
  out.push_back(area("event", {"listen", "unlisten", "emit", "emit_to"}, {}));
  out.push_back(area("image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}));
  out.push_back(area("menu",
                     {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                      "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                      "set_enabled", "set_accelerator", "set_as_windows_menu", "set_as_help_menu", "is_checked",
                      "set_checked", "set_icon"},
                     {}));
  out.push_back(area("path",
                     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                      "is_absolute"},
                     {}));
  out.push_back(area("resources", {"close"}, {}));
  out.push_back(area("tray",
                     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                      "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"},
                     {}));
  out.push_back(area("webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
                     {"create_webview", "create_webview_window", "webview_close", "webview_hide", "webview_show",
                      "set_webview_position", "set_webview_size", "set_webview_zoom", "set_webview_focus",
                      "set_webview_background_color", "reparent", "print", "clear_all_browsing_data"}));
  out.push_back(area("window",
                     {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                      "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
                      "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
                      "is_always_on_top", "title", "theme", "current_monitor", "primary_monitor",
                      "available_monitors", "monitor_from_point", "cursor_position", "internal_toggle_maximize"},
                     {"create", "close", "destroy", "hide", "show", "minimize", "unminimize", "maximize",
                      "unmaximize", "toggle_maximize", "set_position", "set_size", "set_min_size", "set_max_size",
                      "set_title", "set_fullscreen", "set_focus", "set_always_on_top", "set_always_on_bottom",
                      "set_decorations", "set_shadow", "start_dragging", "start_resize_dragging", "set_resizable",
                      "set_icon", "set_theme", "set_skip_taskbar", "request_user_attention", "set_cursor_icon"}));
  // Ask and confirm are message dialogs with other buttons: they allow the same operation.
  out.push_back(plugin("dialog",
                       {{"message", "message"}, {"save", "save"}, {"open", "open"}, {"ask", "message"},
                        {"confirm", "message"}},
                       {"message", "save", "open", "ask", "confirm"}));
  out.push_back(plugin("log", {{"log", "log"}}, {"log"}));
  return out;
}

// A reference "owner:identifier" splits at its last colon; a bare identifier is local.
const Manifest* owner_of(const std::vector<Manifest>& manifests, std::string_view owner) {
  for (const auto& m : manifests)
    if (m.owner == owner) return &m;
  return nullptr;
}

}  // namespace

const std::vector<Manifest>& manifests() {
  static const auto* all = new std::vector<Manifest>(build_manifests());
  return *all;
}

const std::vector<Capability>& capabilities() {
  static const auto* all = new std::vector<Capability>{Capability{
      "main-capability",
      {"main"},
      {},
      true,
      {"mavrikon:allow-all-commands", "core:default", "dialog:default", "log:default"},
  }};
  return *all;
}

Resolved resolve(const std::vector<Manifest>& manifests, const std::vector<Capability>& capabilities) {
  Resolved out;
  for (const auto& cap : capabilities) {
    Grant grant{cap.local, cap.windows, cap.webviews};
    std::set<std::string> visited;
    std::function<void(const Manifest*, std::string_view)> expand = [&](const Manifest* within, std::string_view ref) {
      const Manifest* m = within;
      std::string_view id = ref;
      if (auto colon = ref.rfind(':'); colon != std::string_view::npos) {
        m = owner_of(manifests, ref.substr(0, colon));
        id = ref.substr(colon + 1);
      }
      std::string key = (m ? m->owner : std::string("?")) + ":" + std::string(id);
      if (!m) {
        out.unknown_references.emplace_back(ref);
        return;
      }
      if (!visited.insert(key).second) return;
      for (const auto& set : m->sets) {
        if (set.identifier != id) continue;
        for (const auto& item : set.permissions) expand(m, item);
        return;
      }
      for (const auto& p : m->permissions) {
        if (p.identifier != id) continue;
        for (const auto& name : p.allow) {
          std::string full = m->command_prefix + name;
          if (out.allowed.emplace(full, grant).second) out.names.push_back(full);
        }
        for (const auto& name : p.deny) out.denied.emplace(m->command_prefix + name, grant);
        return;
      }
      out.unknown_references.push_back(key);
    };
    for (const auto& ref : cap.permissions) expand(nullptr, ref);
  }
  // A denial wins over any grant of the same name.
  for (const auto& [name, _] : out.denied) {
    if (out.allowed.erase(name)) std::erase(out.names, name);
  }
  return out;
}

std::vector<std::string> program_commands(const std::vector<Manifest>& manifests) {
  const Manifest* own = owner_of(manifests, "mavrikon");
  if (!own) return {};
  for (const auto& p : own->permissions)
    if (p.identifier == "allow-all-commands") return p.allow;
  return {};
}

}  // namespace app_permissions
