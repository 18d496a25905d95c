#include "application_context.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "app_permissions.hpp"
#include "logging.hpp"
#include "util/text.hpp"

namespace application_context {
namespace {

constexpr std::string_view LOG_TARGET = "app_lib::context";

CommandPermission main_window_local() {
  return CommandPermission{ExecutionContext::Local, {"main"}, {}};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return util::lossy_utf8(bytes);
}

std::string content_type_for(std::string_view path, bool start_page_fallback) {
  if (start_page_fallback) return "text/html";
  std::string lower = util::to_lower_ascii(path);
  static const std::array<std::pair<std::string_view, std::string_view>, 10> types = {{
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain"},
      {".md", "text/plain"},
  }};
  for (const auto& [ext, type] : types)
    if (lower.ends_with(ext)) return std::string(type);
  return "text/html";
}

std::string asset_key(std::string_view candidate) {
  if (candidate.starts_with('/')) return std::string(candidate);
  return "/" + std::string(candidate);
}

}  // namespace

// ---- assets ---------------------------------------------------------------------------

std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed, std::size_t limit) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(std::min(compressed.size(), limit));
  std::array<unsigned char, 4096> buffer;
  const uint8_t* next_in = compressed.data();
  size_t avail_in = compressed.size();
  BrotliDecoderResult result;
  do {
    uint8_t* next_out = buffer.data();
    size_t avail_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    std::size_t produced = buffer.size() - avail_out;
    if (produced > limit - out.size()) {
      BrotliDecoderDestroyInstance(state);
      return std::nullopt;
    }
    out.append(reinterpret_cast<const char*>(buffer.data()), produced);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

AssetTable::AssetTable(EmbeddedAssets embedded) : embedded_(embedded) {}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  auto it = std::lower_bound(embedded_.assets.begin(), embedded_.assets.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  if (it == embedded_.assets.end() || it->key != key) return std::nullopt;
  auto bytes = brotli_decompress({it->begin, static_cast<std::size_t>(it->end - it->begin)}, it->length);
  if (!bytes || bytes->size() != it->length) return std::nullopt;
  return bytes;
}

std::vector<std::string> AssetTable::csp_hashes(std::string_view) const {
  // No page carries inline script or style, so the per-page lists are empty.
  return {embedded_.script_hashes.begin(), embedded_.script_hashes.end()};
}

std::vector<std::string_view> AssetTable::keys() const {
  std::vector<std::string_view> out;
  for (const auto& a : embedded_.assets) out.push_back(a.key);
  return out;
}

// ---- the context ---------------------------------------------------------------------

void AppContext::permit_for_tests(const std::string& name) { permitted[name] = main_window_local(); }

AppContext build_app_context(EmbeddedAssets embedded) {
  AppContext c{
      .identity = {.product_name = "Mavrikon",
                   .version = {1, 31, 0, "0", "1.31.0+0"},
                   .identifier = "com.quarnix.app",
                   .short_name = "quarnix",
                   .description = "Mavrikon \u2014 desktop helper that automates The Tower over ADB"},
      .window = {.label = "main",
                 .start_page = "index.html",
                 .title = "Mavrikon",
                 .width = 1200,
                 .height = 900,
                 .min_width = 800,
                 .min_height = 600},
      .security_policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                         "img-src 'self' data: blob:; font-src 'self'; connect-src 'self' ipc: " +
                         std::string(ORIGIN) + "; object-src 'none'; base-uri 'self'; form-action 'none'",
      .assets = AssetTable(embedded),
      .window_icon = window_icon_rgba(),
      .program_commands = app_permissions::program_commands(app_permissions::manifests()),
      .shell_operations = {},
      .permitted = {},
  };
  auto resolved = app_permissions::resolve(app_permissions::manifests(), app_permissions::capabilities());
  auto grant = [](const app_permissions::Grant& g) {
    return CommandPermission{g.local ? ExecutionContext::Local : ExecutionContext::Remote, g.windows, g.webviews};
  };
  for (const auto& [name, g] : resolved.allowed) c.permitted[name] = grant(g);
  for (const auto& [name, g] : resolved.denied) c.denied[name] = grant(g);
  const std::set<std::string, std::less<>> own(c.program_commands.begin(), c.program_commands.end());
  for (const auto& name : resolved.names)
    if (!own.count(name)) c.shell_operations.push_back(name);
  return c;
}

// ---- serving --------------------------------------------------------------------------

std::string complete_policy(const AppContext& context, std::string_view key) {
  // Directive name -> sources, in the configured order.
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  std::string_view policy = context.security_policy;
  while (!policy.empty()) {
    auto end = policy.find(';');
    auto part = util::trim(policy.substr(0, end));
    policy = end == std::string_view::npos ? std::string_view() : policy.substr(end + 1);
    auto words = util::split_whitespace(part);
    if (words.empty()) continue;
    directives.emplace_back(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
  }
  auto hashes = context.assets.csp_hashes(key);
  if (!hashes.empty()) {
    auto it = std::find_if(directives.begin(), directives.end(), [](auto& d) { return d.first == "script-src"; });
    if (it == directives.end()) it = directives.insert(directives.end(), {"script-src", {}});
    if (std::find(it->second.begin(), it->second.end(), "'self'") == it->second.end())
      it->second.insert(it->second.begin(), "'self'");
    it->second.insert(it->second.end(), hashes.begin(), hashes.end());
  }
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

PageResponse serve_page_request(const AppContext& context, std::string_view url) {
  auto cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  std::string_view rest;
  if (url.starts_with(ORIGIN)) rest = url.substr(ORIGIN.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string path = percent_decode(rest);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);

  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    std::string key = asset_key(candidates[i]);
    auto bytes = context.assets.get(key);
    if (!bytes) {
      if (i + 1 < std::size(candidates))
        logging::debug(LOG_TARGET, "asset {} not found, trying {}", key, asset_key(candidates[i + 1]));
      continue;
    }
    PageResponse r;
    r.status = 200;
    r.served_key = key;
    if (key.ends_with(".html")) {
      // Decoded lossily as the page text; no page carries nonce placeholders to fill.
      r.body = util::lossy_utf8(*bytes);
      r.security_policy = complete_policy(context, key);
    } else {
      r.body = std::move(*bytes);
    }
    r.content_type = content_type_for(path, i == 3 && candidates[0] != "index.html");
    return r;
  }
  logging::error(LOG_TARGET, "asset not found: {}", path);
  return PageResponse{500, "asset not found: " + path, "text/plain", std::nullopt, ""};
}

// ---- command checks ---------------------------------------------------------------------

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // A star is a wildcard even where the text holds a star itself.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_command_permitted(const AppContext& context, std::string_view command, std::string_view window_label,
                          std::string_view webview_label, std::string_view origin) {
  if (context.denied.find(command) != context.denied.end()) return false;
  auto it = context.permitted.find(command);
  if (it == context.permitted.end()) return false;
  const auto& entry = it->second;
  bool local = origin == ORIGIN;
  if ((entry.context == ExecutionContext::Local) != local) return false;
  bool window_ok = std::any_of(entry.windows.begin(), entry.windows.end(),
                               [&](const std::string& p) { return glob_match(p, window_label); });
  if (!window_ok) return false;
  if (entry.webviews.empty()) return true;
  return std::any_of(entry.webviews.begin(), entry.webviews.end(),
                     [&](const std::string& p) { return glob_match(p, webview_label); });
}

bool is_own_page(std::string_view uri) {
  if (!uri.starts_with(ORIGIN)) return false;
  auto rest = uri.substr(ORIGIN.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace application_context
