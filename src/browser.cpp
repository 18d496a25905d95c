#include "browser.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <opencv2/imgproc.hpp>
#include <pugixml.hpp>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "adb.hpp"
#include "config.hpp"
#include "http.hpp"
#include "logging.hpp"
#include "util/json.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"
#include "util/png.hpp"

namespace browser {

using util::json::or_null;

namespace {

constexpr const char* LOG_TARGET = "app_lib::browser";
constexpr std::size_t XML_LIMIT = 2 * 1024 * 1024;
constexpr std::size_t MAX_OPEN = 128;
constexpr std::size_t MAX_NODES = 20'000;
constexpr std::size_t PERIOD_BODY_LIMIT = 65'537;

// UTF-8 to UTF-16 with invalid sequences replaced.
std::u16string to_utf16(std::string_view text) {
  if (text.empty()) return {};
  std::u16string out(text.size(), u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string to_utf8(std::u16string_view text) {
  if (text.empty()) return {};
  std::string out(text.size() * 3, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, reinterpret_cast<const UChar*>(text.data()),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The pieces of UTF-8 text between runs of Unicode white space.
std::vector<std::string> unicode_words(std::string_view text) {
  std::u16string u = to_utf16(text);
  std::vector<std::string> words;
  std::u16string current;
  std::size_t i = 0;
  while (i < u.size()) {
    UChar32 c;
    U16_NEXT(u.data(), i, u.size(), c);
    if (u_isUWhiteSpace(c)) {
      if (!current.empty()) words.push_back(to_utf8(current));
      current.clear();
    } else {
      if (U_IS_BMP(c)) {
        current.push_back(static_cast<char16_t>(c));
      } else {
        current.push_back(static_cast<char16_t>(U16_LEAD(c)));
        current.push_back(static_cast<char16_t>(U16_TRAIL(c)));
      }
    }
  }
  if (!current.empty()) words.push_back(to_utf8(current));
  return words;
}

// A decimal integer with an optional sign and digits only.
template <class T>
std::optional<T> parse_integer(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign so the most negative value fits.
  std::string buffer = negative ? "-" + std::string(digits) : std::string(digits);
  T value{};
  auto [end, ec] = std::from_chars(buffer.data(), buffer.data() + buffer.size(), value);
  if (ec != std::errc() || end != buffer.data() + buffer.size()) return std::nullopt;
  return value;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && util::to_lower_ascii(a) == util::to_lower_ascii(b);
}

}  // namespace

// ---- text primitives ------------------------------------------------------------------

std::string normalize(std::string_view text) {
  std::string joined;
  for (const auto& w : unicode_words(text)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  std::u16string u = to_utf16(joined);
  if (u.empty()) return {};
  // Full lower-case mapping of the root locale: "Σ" at a word's end becomes final sigma.
  std::u16string lower(u.size() * 3 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(reinterpret_cast<UChar*>(lower.data()), static_cast<int32_t>(lower.size()),
                           reinterpret_cast<const UChar*>(u.data()), static_cast<int32_t>(u.size()), "", &status);
  if (U_FAILURE(status)) return joined;
  lower.resize(static_cast<std::size_t>(n));
  return to_utf8(lower);
}

std::optional<workshop::Bounds> bounds(std::string_view text) {
  std::vector<std::int32_t> numbers;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) -> bool {
    if (end > start) {
      auto v = parse_integer<std::int32_t>(text.substr(start, end - start));
      if (!v) return false;
      numbers.push_back(*v);
    }
    return true;
  };
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '[' || text[i] == ']' || text[i] == ',') {
      if (!flush(i)) return std::nullopt;
      start = i + 1;
    }
  }
  if (numbers.size() != 4) return std::nullopt;
  auto [left, top, right, bottom] = std::tuple{numbers[0], numbers[1], numbers[2], numbers[3]};
  if (left < 0 || top < 0 || left >= right || top >= bottom) return std::nullopt;
  return workshop::Bounds{left, top, right - left, bottom - top};
}

std::optional<std::int64_t> amount(std::string_view text) {
  auto words = unicode_words(text);
  if (words.size() != 2) return std::nullopt;
  auto n = parse_integer<std::int64_t>(words[0]);
  if (!n || !iequals_ascii(words[1], "gems")) return std::nullopt;
  if (*n < 1 || *n > 10'000) return std::nullopt;
  return n;
}

std::optional<std::vector<Line>> lines(const cv::Mat& image, std::string_view psm) {
  auto tsv = workshop::tesseract(image, psm);
  if (!tsv) return std::nullopt;
  return tsv_lines(*tsv);
}

std::optional<std::vector<Line>> tsv_lines(std::string_view tsv) {
  using Key = std::array<std::int32_t, 4>;
  std::map<Key, Line> grouped;
  std::string_view rest = tsv;
  while (!rest.empty()) {
    std::size_t eol = rest.find('\n');
    std::string_view row = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!row.empty() && row.back() == '\r') row.remove_suffix(1);
    std::vector<std::string_view> cols;
    std::size_t b = 0;
    for (std::size_t i = 0; i <= row.size(); ++i) {
      if (i == row.size() || row[i] == '\t') {
        cols.push_back(row.substr(b, i - b));
        b = i + 1;
      }
    }
    if (cols.size() != 12 || cols[0] != "5") continue;
    double confidence = 0;
    auto [cend, cec] = std::from_chars(cols[10].data(), cols[10].data() + cols[10].size(), confidence);
    if (cec != std::errc() || cend != cols[10].data() + cols[10].size() || confidence < 55) continue;
    std::array<std::int32_t, 8> v{};
    const int columns[8] = {1, 2, 3, 4, 6, 7, 8, 9};
    for (int k = 0; k < 8; ++k) {
      auto parsed = parse_integer<std::int32_t>(cols[columns[k]]);
      if (!parsed) return std::nullopt;
      v[k] = *parsed;
    }
    Key key{v[0], v[1], v[2], v[3]};
    std::string text(cols[11]);
    auto it = grouped.find(key);
    if (it == grouped.end()) {
      grouped.emplace(key, Line{std::move(text), v[4], v[5], v[6], v[7]});
      continue;
    }
    Line& line = it->second;
    line.text += ' ';
    line.text += text;
    std::int64_t right = std::max<std::int64_t>(std::int64_t{line.x} + line.width, std::int64_t{v[4]} + v[6]);
    std::int64_t bottom = std::max<std::int64_t>(std::int64_t{line.y} + line.height, std::int64_t{v[5]} + v[7]);
    line.x = std::min(line.x, v[4]);
    line.y = std::min(line.y, v[5]);
    line.width = static_cast<std::int32_t>(std::clamp<std::int64_t>(right - line.x, INT32_MIN, INT32_MAX));
    line.height = static_cast<std::int32_t>(std::clamp<std::int64_t>(bottom - line.y, INT32_MIN, INT32_MAX));
  }
  std::vector<Line> out;
  out.reserve(grouped.size());
  for (auto& [key, line] : grouped) out.push_back(std::move(line));
  return out;
}

bool reads(const cv::Mat& grey, const workshop::Bounds& box, std::string_view word) {
  if (box.width <= 0 || box.height <= 0 || grey.empty()) return false;
  if (box.x < 0 || box.y < 0 || std::int64_t{box.x} + box.width > grey.cols ||
      std::int64_t{box.y} + box.height > grey.rows)
    return false;
  try {
    cv::Mat crop = grey(box.rect()).clone();
    double f = 64.0 / box.height;
    cv::Mat scaled, binary;
    cv::resize(crop, scaled, cv::Size(), f, f, cv::INTER_CUBIC);
    if (scaled.empty()) return false;
    cv::threshold(scaled, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    auto found = lines(binary, "7");
    if (!found) return false;
    std::string want = normalize(word);
    return std::any_of(found->begin(), found->end(), [&](const Line& l) { return normalize(l.text) == want; });
  } catch (const cv::Exception&) {
    return false;
  }
}

// ---- accessibility XML -----------------------------------------------------------------

bool Node::label(std::string_view label) const {
  std::string want = normalize(label);
  return normalize(text) == want || normalize(content_desc) == want;
}

namespace {

// XML entities of an attribute value decoded; none for an unknown or broken reference.
std::optional<std::string> unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    std::size_t semi = raw.find(';', i);
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view name = raw.substr(i + 1, semi - i - 1);
    i = semi;
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "apos") out += '\'';
    else if (name == "quot") out += '"';
    else if (name.size() >= 2 && name[0] == '#') {
      std::uint32_t cp = 0;
      std::string_view digits = name.substr(1);
      int base = 10;
      if (digits[0] == 'x') {
        base = 16;
        digits.remove_prefix(1);
      }
      if (digits.empty()) return std::nullopt;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
      if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      char buf[4];
      int n = 0;
      if (cp < 0x80) buf[n++] = static_cast<char>(cp);
      else if (cp < 0x800) {
        buf[n++] = static_cast<char>(0xC0 | (cp >> 6));
        buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        buf[n++] = static_cast<char>(0xE0 | (cp >> 12));
        buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        buf[n++] = static_cast<char>(0xF0 | (cp >> 18));
        buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
      }
      out.append(buf, n);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::expected<std::vector<Node>, std::string> parse_nodes(std::string_view xml) {
  if (xml.size() > XML_LIMIT) return std::unexpected("accessibility XML too large");
  if (xml.substr(0, 3) == "\xEF\xBB\xBF") xml.remove_prefix(3);
  pugi::xml_document doc;
  // Raw values: entities are decoded here, so that a broken one refuses the document.
  auto result = doc.load_buffer(xml.data(), xml.size(), pugi::parse_minimal, pugi::encoding_utf8);
  if (!result) return std::unexpected(fmt::format("malformed accessibility XML: {}", result.description()));
  std::vector<Node> nodes;
  // Walk without recursion; each entry is an element and the web flag of its parent.
  struct Open {
    pugi::xml_node element;
    bool web;
    std::size_t depth;
  };
  std::vector<Open> pending;
  for (auto child = doc.last_child(); child; child = child.previous_sibling()) {
    if (child.type() == pugi::node_element) pending.push_back({child, false, 1});
  }
  while (!pending.empty()) {
    Open top = pending.back();
    pending.pop_back();
    if (top.depth > MAX_OPEN) return std::unexpected("accessibility XML nests too deep");
    Node node;
    bool is_node = std::string_view(top.element.name()) == "node";
    for (auto attr : top.element.attributes()) {
      std::string_view name = attr.name();
      auto value = unescape(attr.value());
      if (!value) return std::unexpected("malformed accessibility XML attribute");
      if (name == "text") node.text = std::move(*value);
      else if (name == "content-desc") node.content_desc = std::move(*value);
      else if (name == "class") node.class_name = std::move(*value);
      else if (name == "bounds") node.bounds = bounds(*value);
      else if (name == "enabled") node.enabled = *value == "true";
      else if (name == "clickable") node.clickable = *value == "true";
    }
    if (!top.element.attribute("enabled")) node.enabled = true;
    node.web = top.web || node.class_name.ends_with("WebView");
    bool web = node.web;
    if (is_node) {
      nodes.push_back(std::move(node));
      if (nodes.size() > MAX_NODES) return std::unexpected("accessibility XML holds too many nodes");
    }
    for (auto child = top.element.last_child(); child; child = child.previous_sibling()) {
      if (child.type() == pugi::node_element) pending.push_back({child, web, top.depth + 1});
    }
  }
  return nodes;
}

// ---- hosts -------------------------------------------------------------------------------

namespace {

constexpr const char* DEFAULT_STORE_HOST = "store.mavrikon.example";
constexpr const char* DEFAULT_REWARD_HOST = "rewards.mavrikon.example";

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool valid_host(std::string_view host) {
  std::string_view name = host;
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    auto port = parse_integer<std::int32_t>(host.substr(colon + 1));
    if (!port || host[colon + 1] == '+' || host[colon + 1] == '-' || *port < 1 || *port > 65535) return false;
  }
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    if (!valid_label(name.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A name of digits and dots only must be a dotted-quad address.
  if (name.find_first_not_of("0123456789.") == std::string_view::npos) {
    int parts = 0;
    std::size_t b = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
      if (i == name.size() || name[i] == '.') {
        std::string_view part = name.substr(b, i - b);
        auto v = parse_integer<int>(part);
        if (!v || *v > 255 || part.size() > 3) return false;
        ++parts;
        b = i + 1;
      }
    }
    return parts == 4;
  }
  return true;
}

struct HostSettings {
  std::mutex mutex;
  std::string store = DEFAULT_STORE_HOST;
  std::string reward = DEFAULT_REWARD_HOST;
};
HostSettings& host_settings() {
  static auto* s = new HostSettings();
  return *s;
}

std::string pick_host(const char* variable, const std::string& configured, const char* fallback) {
  if (const char* v = std::getenv(variable)) {
    std::string text(util::trim(v));
    if (valid_host(text)) return text;
    // Hosts are read on every inspection: say it once per refused value.
    static std::mutex mutex;
    static std::set<std::string> refused;
    std::lock_guard lock(mutex);
    if (refused.insert(std::string(variable) + "=" + text).second)
      logging::warn(LOG_TARGET, "{} is not a host name; using {}", variable, configured.empty() ? fallback : configured);
  }
  return configured;
}

}  // namespace

std::string host_name(std::string_view host) {
  return util::to_lower_ascii(host.substr(0, host.find(':')));
}

Hosts hosts() {
  auto& s = host_settings();
  std::string store, reward;
  {
    std::lock_guard lock(s.mutex);
    store = s.store;
    reward = s.reward;
  }
  return Hosts{pick_host("MAVRIKON_WEB_STORE_HOST", store, DEFAULT_STORE_HOST),
               pick_host("MAVRIKON_REWARD_HOST", reward, DEFAULT_REWARD_HOST)};
}

void configure(const YAML::Node& document) {
  auto section = config::key(document, "web_store");
  auto take = [&](const char* key, const char* fallback) {
    auto text = config::text_value(config::key(section, key));
    if (!text) {
      // config::key answers a null node for an absent key; only a value that is there is wrong.
      if (!config::key(section, key).IsNull())
        logging::warn(LOG_TARGET, "web_store.{} is not a host name; using {}", key, fallback);
      return std::string(fallback);
    }
    std::string host(util::trim(*text));
    if (valid_host(host)) return host;
    logging::warn(LOG_TARGET, "web_store.{} is not a host name; using {}", key, fallback);
    return std::string(fallback);
  };
  std::string store = take("store_host", DEFAULT_STORE_HOST);
  std::string reward = take("reward_host", DEFAULT_REWARD_HOST);
  auto& s = host_settings();
  std::lock_guard lock(s.mutex);
  s.store = std::move(store);
  s.reward = std::move(reward);
}

std::optional<std::string> url_origin(std::string_view text) {
  std::string url(util::trim_unicode(text));
  if (!url.starts_with("https://")) {
    if (url.find("://") != std::string::npos) return std::nullopt;
    url = "https://" + url;
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME);
  if (!scheme || util::to_lower_ascii(*scheme) != "https") return std::nullopt;
  auto user = part(CURLUPART_USER);
  if (user && !user->empty()) return std::nullopt;
  if (part(CURLUPART_PASSWORD)) return std::nullopt;
  if (part(CURLUPART_PORT)) return std::nullopt;
  auto path = part(CURLUPART_PATH);
  if (!path || (*path != "/thetower" && *path != "/thetower/")) return std::nullopt;
  auto host = part(CURLUPART_HOST);
  if (!host) return std::nullopt;
  std::string shown = util::to_lower_ascii(*host);
  Hosts h = hosts();
  for (const auto& candidate : {host_name(h.store), host_name(h.reward)}) {
    if (shown == candidate) return candidate;
  }
  return std::nullopt;
}

// ---- the page reader ------------------------------------------------------------------

namespace {

constexpr const char* CONTROL_LABELS[] = {"Claim Free Gift", "Already owned", "Claim Now", "Claim", "Free!"};

bool inside(const workshop::Bounds& b, const workshop::Bounds& area) {
  return b.x >= area.x && b.y >= area.y && std::int64_t{b.x} + b.width <= std::int64_t{area.x} + area.width &&
         std::int64_t{b.y} + b.height <= std::int64_t{area.y} + area.height;
}

workshop::Bounds inner_box(const workshop::Bounds& b) {
  std::int32_t dx = std::max(1, b.width / 12);
  std::int32_t dy = std::max(1, b.height / 5);
  return {b.x + dx, b.y + dy, b.width - 2 * dx, b.height - 2 * dy};
}

screen_controls::Target target_of(const workshop::Bounds& b) { return {b.rect(), 1.0}; }

// The first web node with the label, bounds inside the viewport, enabled and clickable, whose
// inner box OCR confirms `word`.
const Node* confirmed_control(const std::vector<Node>& nodes, const cv::Mat& frame,
                              const std::optional<workshop::Bounds>& viewport, std::string_view label,
                              std::string_view word) {
  if (!viewport) return nullptr;
  for (const auto& n : nodes) {
    if (!n.label(label) || !n.bounds || !n.web || !n.enabled || !n.clickable) continue;
    if (!inside(*n.bounds, *viewport)) continue;
    if (reads(frame, inner_box(*n.bounds), word)) return &n;
  }
  return nullptr;
}

// Whether the FREE badge shows above and right of the weekly line.
bool badge_test(const cv::Mat& frame, const Line& w) {
  if (w.height <= 0) return false;
  std::int64_t x0 = std::int64_t{w.x} + w.width / 2;
  std::int64_t x1 = std::min<std::int64_t>(frame.cols, std::int64_t{w.x} + w.width + 2 * std::int64_t{w.height});
  std::int64_t y0 = std::max<std::int64_t>(0, std::int64_t{w.y} - 6 * std::int64_t{w.height});
  std::int64_t y1 = std::int64_t{w.y} - w.height;
  x0 = std::max<std::int64_t>(0, x0);
  y1 = std::min<std::int64_t>(frame.rows, y1);
  if (x1 <= x0 || y1 <= y0) return false;
  try {
    cv::Mat region = frame(cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                                    static_cast<int>(y1 - y0)))
                         .clone();
    cv::Mat binary, scaled;
    cv::threshold(region, binary, 220, 255, cv::THRESH_BINARY);
    double f = 64.0 / w.height;
    cv::resize(binary, scaled, cv::Size(), f, f, cv::INTER_CUBIC);
    auto found = lines(scaled, "7");
    if (!found) return false;
    for (const auto& l : *found) {
      for (const auto& word : unicode_words(l.text)) {
        std::string_view t = word;
        while (!t.empty() && (t.front() == '(' || t.front() == ')')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == '(' || t.back() == ')')) t.remove_suffix(1);
        if (iequals_ascii(t, "Free!")) return true;
      }
    }
  } catch (const cv::Exception&) {
  }
  return false;
}

// Classifies the page of a recognised host; false when the page OCR fails.
bool classify(Observation& o, const std::vector<Node>& nodes, const cv::Mat& frame, bool store_host) {
  Evidence evidence;
  for (const auto& n : nodes) {
    for (const char* label : CONTROL_LABELS) {
      if (n.label(label)) {
        evidence.controls.push_back({label, n.bounds, n.web, n.enabled, n.clickable});
        break;
      }
    }
  }
  std::string text;
  for (const auto& n : nodes) {
    if (!n.web) continue;
    if (!text.empty()) text += ' ';
    text += n.text + " " + n.content_desc;
  }
  std::string page_text = normalize(text);
  auto ocr = lines(frame, "11");
  if (!ocr) return false;
  auto line_is = [&](std::string_view want) -> const Line* {
    std::string w = normalize(want);
    for (const auto& l : *ocr) {
      if (normalize(l.text) == w) return &l;
    }
    return nullptr;
  };
  auto web_node_with = [&](std::string_view label) {
    return std::any_of(nodes.begin(), nodes.end(), [&](const Node& n) { return n.web && n.label(label); });
  };
  const workshop::Bounds frame_box{0, 0, frame.cols, frame.rows};

  if (store_host) {
    o.page = Page::store;
    if (page_text.contains("log in with user id") && !web_node_with("Claim Free Gift")) o.page = Page::login_required;
    const Line* weekly = line_is("Claim a free gift weekly!");
    const Line* free_line = line_is("Free!");
    bool badge = free_line || web_node_with("Free!") || (weekly && badge_test(frame, *weekly));
    evidence.weekly_text = weekly != nullptr;
    evidence.free_badge = badge;
    if (badge && page_text.contains("free gift") && weekly) {
      const Line& W = *weekly;
      std::optional<std::int64_t> gems;
      for (const auto& l : *ocr) {
        if (l.y < W.y && std::int64_t{W.y} - l.y < 5 * std::int64_t{W.height} &&
            std::abs(std::int64_t{l.x} - W.x) < 3 * std::int64_t{W.height}) {
          gems = amount(l.text);
          break;
        }
      }
      if (!gems) {
        for (const auto& l : *ocr) {
          std::int64_t dy = std::int64_t{W.y} - l.y;
          if (dy > 0 && dy < 5 * std::int64_t{W.height}) {
            if (auto a = amount(l.text)) {
              gems = a;
              break;
            }
          }
        }
      }
      if (gems) o.gem_amount = static_cast<std::uint32_t>(*gems);
      const Node* claim = confirmed_control(nodes, frame, o.viewport, "Claim Free Gift", "Claim");
      if (claim) {
        std::int64_t dy = std::int64_t{claim->bounds->y} - W.y;
        if (gems && dy > 0 && dy < 4 * std::int64_t{claim->bounds->height}) {
          o.page = Page::available;
          o.claim = target_of(*claim->bounds);
        }
      } else {
        for (const auto& n : nodes) {
          if (n.web && n.label("Already owned") && !n.enabled && n.bounds && inside(*n.bounds, frame_box)) {
            o.page = Page::unavailable;
            break;
          }
        }
      }
    }
  } else {
    o.page = Page::landing;
    bool heading = line_is("Claim Your Free Gift!") != nullptr;
    if (!heading && o.viewport) {
      for (const auto& n : nodes) {
        if (n.web && n.label("Claim Your Free Gift!") && n.bounds && inside(*n.bounds, *o.viewport) &&
            reads(frame, *n.bounds, "Claim Your Free Gift!")) {
          heading = true;
          break;
        }
      }
    }
    if (heading && page_text.contains("claim your free gift")) {
      if (const Node* nav = confirmed_control(nodes, frame, o.viewport, "Claim Now", "Claim Now")) {
        o.navigation = target_of(*nav->bounds);
      }
    }
  }
  o.evidence = std::move(evidence);
  return true;
}

std::int32_t clamp_i32(double v) {
  if (!(v == v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, double(INT32_MIN), double(INT32_MAX)));
}

}  // namespace

std::optional<Observation> inspect(std::string_view serial, const std::function<Instant()>& stamp) {
  const auto now = [&] { return stamp ? stamp() : std::chrono::steady_clock::now(); };
  Observation o;
  o.input_epoch = adb::screen_epoch();
  auto foreground = adb::get_foreground_package(serial).first;
  if (!foreground) return std::nullopt;
  auto xml = adb::ui_hierarchy(serial);
  if (!xml) return std::nullopt;
  const Instant started = now();
  auto png = adb::capture_screen_result(serial);
  const Instant finished = now();
  if (!png) return std::nullopt;
  o.captured_at = started + (finished - started) / 2;
  const cv::Mat frame = util::png::decode(*png, util::png::Mode::grey);
  if (frame.empty()) return std::nullopt;
  auto nodes = parse_nodes(*xml);
  if (!nodes) return std::nullopt;

  std::optional<std::string> origin;
  bool mixed = false;
  for (const auto& n : *nodes) {
    if (n.web) continue;
    auto host = url_origin(n.text);
    if (!host) continue;
    if (origin && *origin != *host) mixed = true;
    origin = host;
  }
  if (mixed) origin.reset();

  std::int64_t best_area = -1;
  for (const auto& n : *nodes) {
    if (!n.bounds || !n.class_name.ends_with("WebView")) continue;
    const auto& b = *n.bounds;
    if (b.x < 0 || b.y < 0 || std::int64_t{b.x} + b.width > frame.cols || std::int64_t{b.y} + b.height > frame.rows)
      continue;
    std::int64_t area = std::int64_t{b.width} * b.height;
    if (area >= best_area) {
      best_area = area;
      o.viewport = b;
    }
  }
  o.origin = origin;
  if (origin) {
    bool store = *origin == host_name(hosts().store);
    if (!classify(o, *nodes, frame, store)) return std::nullopt;
  }

  for (const auto& task : adb::freeform_tasks(serial)) {
    if (task.package != *foreground) continue;
    Popup popup{task.package, task.id, std::nullopt};
    if (auto d = adb::display_density(serial)) {
      popup.maximize = std::pair{clamp_i32(task.left + std::round(80.0 * *d * task.scale)),
                                 clamp_i32(task.top + std::round(20.0 * *d * task.scale))};
    }
    o.popup = std::move(popup);
    break;
  }

  if (!o.current_at(now())) return std::nullopt;
  if (adb::get_foreground_package(serial).first != foreground) return std::nullopt;
  return o;
}

// ---- the weekly gift period -------------------------------------------------------------

namespace {

struct PeriodState {
  std::optional<Instant> last_start;
  std::optional<std::pair<std::int64_t, Instant>> cached;
  bool refreshing = false;
};

util::Poisonable<PeriodState>& period_state() {
  // The refresh thread is never joined, so the record is never destroyed.
  static auto* state = new util::Poisonable<PeriodState>();
  return *state;
}

std::mutex& clock_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::function<Instant()>& period_clock() {
  static auto* f = new std::function<Instant()>();
  return *f;
}
Instant period_now() {
  std::lock_guard lock(clock_mutex());
  return period_clock() ? period_clock()() : std::chrono::steady_clock::now();
}

void refresh() {
  std::optional<std::int64_t> period;
  try {
    auto fetched = weekly_period();
    if (fetched) period = *fetched;
  } catch (...) {
    // A failure of any kind counts as a failed refresh; the flag below must still clear.
  }
  auto g = period_state().lock();
  if (g.poisoned()) return;
  if (period) {
    g->cached = std::pair{*period, period_now()};
  } else {
    g->cached.reset();
  }
  g->refreshing = false;
}

}  // namespace

std::expected<std::int64_t, std::string> weekly_period() {
  auto c = http::client(http::weekly_gift());
  if (!c) return std::unexpected("Could not initialize reward metadata reader");
  http::Request request;
  request.url = fmt::format("https://{}/thetower/api/get-free-gift/", hosts().store);
  request.body_limit = PERIOD_BODY_LIMIT;
  request.cut_body = true;
  auto response = c->send(request);
  if (!response) return std::unexpected("Weekly reward metadata unavailable");
  if (response->status >= 400 && response->status <= 599) return std::unexpected("Weekly reward metadata unavailable");
  if (response->body.size() >= PERIOD_BODY_LIMIT) return std::unexpected("Weekly reward metadata too large");
  auto json = nlohmann::json::parse(response->body, nullptr, false);
  if (json.is_discarded()) return std::unexpected("Invalid weekly reward metadata");
  if (json.is_object()) {
    auto data = json.find("data");
    if (data != json.end() && data->is_object()) {
      auto week = data->find("weekId");
      if (week != data->end() && week->is_number_integer()) {
        if (week->is_number_unsigned()) {
          auto v = week->get<std::uint64_t>();
          if (v >= 1 && v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
        } else {
          auto v = week->get<std::int64_t>();
          if (v >= 1) return v;
        }
      }
    }
  }
  return std::unexpected("Weekly reward period is unknown");
}

std::optional<std::int64_t> cached_weekly_period() {
  auto g = period_state().lock();
  if (g.poisoned()) return std::nullopt;
  Instant now = period_now();
  if (g->cached && now - g->cached->second < std::chrono::seconds(60)) return g->cached->first;
  if (g->refreshing || (g->last_start && now - *g->last_start < std::chrono::seconds(30))) return std::nullopt;
  g->refreshing = true;
  g->last_start = now;
  std::string error;
  auto thread = util::spawn_thread("weekly-gift-period", refresh, 0, &error);
  if (!thread) {
    g->refreshing = false;
    return std::nullopt;
  }
  thread->detach();
  return std::nullopt;
}

namespace testing {
void set_period_clock(std::function<Instant()> now) {
  std::lock_guard lock(clock_mutex());
  period_clock() = std::move(now);
}
void reset_period() {
  auto g = period_state().lock();
  g->cached.reset();
  g->last_start.reset();
}
bool period_refreshing() { return period_state().lock()->refreshing; }
}  // namespace testing

// ---- observation records ------------------------------------------------------------------

std::string_view to_string(Page page) {
  switch (page) {
    case Page::unknown: return "unknown";
    case Page::landing: return "landing";
    case Page::store: return "store";
    case Page::login_required: return "login_required";
    case Page::available: return "available";
    case Page::unavailable: return "unavailable";
  }
  return "unknown";
}

bool Observation::current() const { return current_at(std::chrono::steady_clock::now()); }

bool Observation::current_at(Instant now) const {
  if (input_epoch == adb::NO_EPOCH) return false;
  if (now - captured_at >= std::chrono::seconds(2)) return false;
  return input_epoch == adb::screen_epoch();
}

nlohmann::ordered_json to_json(const ControlEvidence& c) {
  nlohmann::ordered_json out;
  out["kind"] = c.kind;
  out["bounds"] = or_null(c.bounds);
  out["web"] = c.web;
  out["enabled"] = c.enabled;
  out["clickable"] = c.clickable;
  return out;
}

nlohmann::ordered_json to_json(const Evidence& e) {
  nlohmann::ordered_json out;
  out["weekly_text"] = e.weekly_text;
  out["free_badge"] = e.free_badge;
  auto controls = nlohmann::ordered_json::array();
  for (const auto& c : e.controls) controls.push_back(to_json(c));
  out["controls"] = std::move(controls);
  return out;
}

nlohmann::ordered_json to_json(const Popup& p) {
  nlohmann::ordered_json out;
  out["package"] = p.package;
  out["root_task"] = p.root_task;
  out["maximize"] = p.maximize ? nlohmann::ordered_json::array({p.maximize->first, p.maximize->second})
                               : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json to_json(const Observation& o) {
  nlohmann::ordered_json out;
  out["page"] = std::string(to_string(o.page));
  out["origin"] = or_null(o.origin);
  out["navigation"] = or_null(o.navigation);
  out["claim"] = or_null(o.claim);
  out["gem_amount"] = or_null(o.gem_amount);
  out["viewport"] = or_null(o.viewport);
  out["evidence"] = or_null(o.evidence);
  out["popup"] = or_null(o.popup);
  out["input_epoch"] = o.input_epoch;
  return out;
}

}  // namespace browser
