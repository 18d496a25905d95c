#include "workshop.hpp"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <variant>
#include <vector>

#include "ocr_helper.hpp"
#include "process.hpp"
#include "resources.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace workshop {

nlohmann::ordered_json to_json(const Bounds& bounds) {
  nlohmann::ordered_json out;
  out["x"] = bounds.x;
  out["y"] = bounds.y;
  out["width"] = bounds.width;
  out["height"] = bounds.height;
  return out;
}

// ---- OCR entry and its per-thread result cache -----------------------------------------

std::optional<std::string> OcrCache::get(std::string_view psm, std::string_view png) {
  auto hit = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.psm == psm && e.png == png; });
  if (hit == entries_.end()) return std::nullopt;
  Entry entry = std::move(*hit);
  entries_.erase(hit);
  entries_.push_back(std::move(entry));
  return entries_.back().text;
}

void OcrCache::insert(std::string_view psm, std::string_view png, std::string_view text) {
  const std::size_t size = psm.size() + png.size() + text.size();
  if (size > MAX_BYTES) return;
  while (!entries_.empty() && (entries_.size() >= MAX_ENTRIES || bytes_ + size > MAX_BYTES)) {
    bytes_ -= entries_.front().size();
    entries_.pop_front();
  }
  entries_.push_back(Entry{std::string(psm), std::string(png), std::string(text)});
  bytes_ += size;
}

OcrCache& ocr_cache() {
  thread_local OcrCache OCR_CACHE;
  return OCR_CACHE;
}

namespace {
constexpr auto OCR_LIMIT = std::chrono::seconds(2);
}

std::expected<std::string, std::string> tesseract(const cv::Mat& image, std::string_view psm) {
  std::string png;
  try {
    std::vector<unsigned char> bytes;
    cv::imencode(".png", image, bytes);
    png.assign(bytes.begin(), bytes.end());
  } catch (const cv::Exception& e) {
    return std::unexpected(fmt::format("{} (code: {})", e.err, e.code));
  }

  OcrCache& cache = ocr_cache();
  if (auto hit = cache.get(psm, png)) return std::move(*hit);

  auto outcome = ocr_helper::recognize(png, psm, false, OCR_LIMIT);
  if (auto* text = std::get_if<ocr_helper::Text>(&outcome)) {
    std::string result = util::lossy_utf8(text->bytes);
    cache.insert(psm, png, result);
    return result;
  }
  if (auto* failure = std::get_if<ocr_helper::Failure>(&outcome)) return std::unexpected(failure->error);

  auto command = resources::tesseract_command();
  for (std::string_view arg : {"stdin", "stdout", "-l", "eng", "--psm"}) command.args.emplace_back(arg);
  command.args.emplace_back(psm);
  command.args.emplace_back("-c");
  command.args.emplace_back("tessedit_create_tsv=1");
  auto run = process::output_with_timeout(command, png, OCR_LIMIT);
  if (!run) return std::unexpected(run.error().message);
  if (!run->success()) return std::unexpected(std::string(util::trim(util::lossy_utf8(run->stderr_bytes))));
  std::string result = util::lossy_utf8(run->stdout_bytes);
  cache.insert(psm, png, result);
  return result;
}

}  // namespace workshop

// ---- catalogue and records ---------------------------------------------------------------

// The catalogue text, linked in byte for byte from the front end's copy.
asm(".section .rodata\n"
    ".balign 16\n"
    "mavrikon_workshop_catalog_begin:\n"
    ".incbin \"" MAVRIKON_SOURCE_TREE "/frontend/workshop-upgrades.json\"\n"
    "mavrikon_workshop_catalog_end:\n"
    ".previous\n");
extern "C" const char mavrikon_workshop_catalog_begin[];
extern "C" const char mavrikon_workshop_catalog_end[];

namespace workshop {

std::string_view catalog_text() {
  return {mavrikon_workshop_catalog_begin,
          static_cast<std::size_t>(mavrikon_workshop_catalog_end - mavrikon_workshop_catalog_begin)};
}

std::string_view word(Category category) {
  switch (category) {
    case Category::Attack: return "attack";
    case Category::Defense: return "defense";
    case Category::Utility: return "utility";
  }
  return "attack";
}

namespace {

struct Catalog {
  std::vector<std::string> attack, defense, utility;
};

[[noreturn]] void broken_catalog(std::string_view why) {
  std::fprintf(stderr, "Bundled workshop upgrade catalog must be valid: %.*s\n", static_cast<int>(why.size()),
               why.data());
  std::abort();
}

const Catalog& catalog() {
  // Never destroyed: read by threads that may outlive static destruction.
  static const Catalog* parsed = [] {
    auto doc = util::json::parse(catalog_text());
    if (!doc) broken_catalog(doc.error());
    if (!doc->is_object()) broken_catalog("the catalogue is not an object");
    auto* c = new Catalog;
    auto list = [&](const char* key, std::vector<std::string>& out) {
      auto it = doc->find(key);
      if (it == doc->end() || !it->is_array()) broken_catalog(std::string("missing list \"") + key + "\"");
      for (const auto& name : *it) {
        if (!name.is_string()) broken_catalog(std::string("a name in \"") + key + "\" is not a string");
        out.push_back(name.get<std::string>());
      }
    };
    list("attack", c->attack);
    list("defense", c->defense);
    list("utility", c->utility);
    return c;
  }();
  return *parsed;
}

}  // namespace

const std::vector<std::string>& upgrade_names(Category category) {
  const auto& c = catalog();
  switch (category) {
    case Category::Attack: return c.attack;
    case Category::Defense: return c.defense;
    case Category::Utility: return c.utility;
  }
  return c.attack;
}

std::string normalize_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char ch : name) {
    if (ch >= 'A' && ch <= 'Z') out.push_back(static_cast<char>(ch - 'A' + 'a'));
    else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '%') out.push_back(static_cast<char>(ch));
  }
  return out;
}

std::optional<double> amount(std::string_view text) {
  std::string t = util::remove_white_space(text);
  std::string_view s = t;
  if (s.starts_with('$')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double multiplier = 1.0;
  switch (s.back()) {
    case 'K': case 'k': multiplier = 1e3; break;
    case 'M': case 'm': multiplier = 1e6; break;
    case 'B': case 'b': multiplier = 1e9; break;
    case 'T': case 't': multiplier = 1e12; break;
    case 'q': multiplier = 1e15; break;
    case 'Q': multiplier = 1e18; break;
    default:
      if (s.back() < '0' || s.back() > '9') return std::nullopt;
  }
  if (s.back() < '0' || s.back() > '9') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  int points = 0, digits = 0;
  for (char c : s) {
    if (c == '.') ++points;
    else if (c >= '0' && c <= '9') ++digits;
    else return std::nullopt;
  }
  if (points > 1 || digits == 0) return std::nullopt;
  if (s.back() == '.') s.remove_suffix(1);  // "5." is five; the parser stops before the point
  double number = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), number);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  double value = number * multiplier;
  if (!std::isfinite(value) || value <= 0.0) return std::nullopt;
  return value;
}

std::string Observation::signature() const {
  std::string out;
  for (std::size_t i = 0; i < upgrades.size(); ++i) {
    if (i) out.push_back('|');
    out += normalize_name(upgrades[i].name);
  }
  return out;
}

nlohmann::ordered_json to_json(Category category) { return std::string(word(category)); }

nlohmann::ordered_json to_json(const Upgrade& u) {
  nlohmann::ordered_json out;
  out["name"] = u.name;
  out["value"] = u.value;
  out["price"] = u.price ? nlohmann::ordered_json(*u.price) : nlohmann::ordered_json(nullptr);
  out["price_text"] = u.price_text;
  out["maxed"] = u.maxed;
  out["button_enabled"] = u.button_enabled ? nlohmann::ordered_json(*u.button_enabled) : nlohmann::ordered_json(nullptr);
  out["button"] = to_json(u.button);
  return out;
}

nlohmann::ordered_json to_json(const Tabs& tabs) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [category, centre] : tabs) out[std::string(word(category))] = {centre.first, centre.second};
  return out;
}

nlohmann::ordered_json to_json(const Observation& o) {
  nlohmann::ordered_json out;
  out["category"] = to_json(o.category);
  out["cash"] = o.cash ? nlohmann::ordered_json(*o.cash) : nlohmann::ordered_json(nullptr);
  out["viewport"] = to_json(o.viewport);
  out["tabs"] = to_json(o.tabs);
  auto upgrades = nlohmann::ordered_json::array();
  for (const auto& u : o.upgrades) upgrades.push_back(to_json(u));
  out["upgrades"] = std::move(upgrades);
  out["complete"] = o.complete;
  return out;
}

}  // namespace workshop
