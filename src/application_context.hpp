#pragma once
// The fixed description the desktop shell is built from: identity, the one window, the
// pages' security policy, the embedded page assets and the commands pages may call.
// Nothing here changes at run time or is read from disk.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace application_context {

// The origin pages are served under (custom scheme of the shell).
inline constexpr std::string_view ORIGIN = "app://localhost";
inline constexpr std::string_view SCHEME = "app";

// ---- embedded assets ------------------------------------------------------------------

// One brotli-compressed file of the front-end folder; key "/relative/path". `length` is
// the file's size, checked when the table was packed.
struct EmbeddedAsset {
  std::string_view key;
  const unsigned char* begin;
  const unsigned char* end;
  std::size_t length;
};

// The build's assets, sorted by key, and the policy digests of the script files.
struct EmbeddedAssets {
  std::span<const EmbeddedAsset> assets;
  std::span<const std::string_view> script_hashes;
};

// Generated at build time from the front-end folder.
EmbeddedAssets embedded_assets();
// Generated at build time from icons/32x32.png.
std::span<const unsigned char, 4096> window_icon_rgba();

class AssetTable {
 public:
  explicit AssetTable(EmbeddedAssets embedded);
  // The decompressed bytes; nullopt when the key is absent or its data does not decompress
  // to exactly the recorded length.
  std::optional<std::string> get(std::string_view key) const;
  // The script digests followed by the digests listed for this page (none carry any).
  std::vector<std::string> csp_hashes(std::string_view key) const;
  std::vector<std::string_view> keys() const;
  std::size_t size() const { return embedded_.assets.size(); }

 private:
  EmbeddedAssets embedded_;
};

// Decompresses one brotli stream; nullopt when it is damaged or truncated, or when it
// would give more than `limit` bytes.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed,
                                             std::size_t limit = SIZE_MAX);

// ---- identity and window ----------------------------------------------------------------

struct Version {
  int major = 0, minor = 0, patch = 0;
  std::string build;
  std::string text;
};

struct Identity {
  std::string product_name;
  Version version;
  std::string identifier;
  std::string short_name;
  std::string description;
};

struct WindowSpec {
  std::string label;
  std::string start_page;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool centred = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool visible = true, focused = true, decorations = true;
  bool file_drop = true;
  bool zoom_hotkeys = false;
  bool private_browsing = false;
  bool scripts_enabled = true;
  bool developer_tools = false;
};

// ---- permissions ------------------------------------------------------------------------

enum class ExecutionContext { Local, Remote };

struct CommandPermission {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns; empty: the window decides
};

// Names the pages may call: the program's commands and the shell operations, the latter
// written "area:operation" ("event:listen", "window:inner_size").
using PermittedTable = std::map<std::string, CommandPermission, std::less<>>;

struct AppContext {
  Identity identity;
  WindowSpec window;
  std::string security_policy;  // before completion for a page
  AssetTable assets;
  // The window's icon: 32 x 32 straight RGBA pixels, row by row.
  std::span<const unsigned char, 4096> window_icon;
  // Resolved from the permission manifests: the program's commands in their order, the
  // shell operations in the order they are granted, and the tables the shell checks.
  std::vector<std::string> program_commands;
  std::vector<std::string> shell_operations;
  PermittedTable permitted;
  PermittedTable denied;
  bool bridge_global = true;

  // For test builds of the command table only: permits one more name from "main".
  void permit_for_tests(const std::string& name);
};

AppContext build_app_context(EmbeddedAssets embedded);

// ---- page requests and command checks ----------------------------------------------------

struct PageResponse {
  int status = 200;
  std::string body;
  std::string content_type;
  std::optional<std::string> security_policy;  // HTML pages only
  std::string served_key;                      // empty when nothing was found
};

PageResponse serve_page_request(const AppContext& context, std::string_view url);

// The page's policy: the configured one with the page's digests added to script-src.
std::string complete_policy(const AppContext& context, std::string_view key);

// origin: scheme://host of the calling page ("app://localhost").
bool is_command_permitted(const AppContext& context, std::string_view command, std::string_view window_label,
                          std::string_view webview_label, std::string_view origin);

// True for an address of the program's own origin ("app://localhost" or below it).
bool is_own_page(std::string_view uri);

// The page's text when a call is refused.
std::string refusal(std::string_view command);

// Matches '*' and '?' wildcards over the whole text.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace application_context
