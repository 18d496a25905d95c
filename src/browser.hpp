#pragma once
// The observation of the game's web-store page in the device's browser: which page is
// shown, where its controls are, how many gems the weekly gift holds, and whether the
// browser runs in a freeform popup window.
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "screen_controls.hpp"
#include "workshop.hpp"

namespace browser {

using Instant = std::chrono::steady_clock::time_point;

enum class Page { unknown, landing, store, login_required, available, unavailable };
std::string_view to_string(Page page);

// One node carrying a control label.
struct ControlEvidence {
  std::string kind;  // "Claim Free Gift", "Already owned", "Claim Now", "Claim" or "Free!"
  std::optional<workshop::Bounds> bounds;
  bool web = false;
  bool enabled = true;
  bool clickable = false;
  bool operator==(const ControlEvidence&) const = default;
};

// What the page decision rested on.
struct Evidence {
  bool weekly_text = false;  // the gift card's heading was read
  bool free_badge = false;
  std::vector<ControlEvidence> controls;  // document order
  bool operator==(const Evidence&) const = default;
};

// The browser's freeform popup window.
struct Popup {
  std::string package;
  std::int32_t root_task = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> maximize;  // screen pixels
  bool operator==(const Popup&) const = default;
};

struct Observation {
  Page page = Page::unknown;
  std::optional<std::string> origin;  // the host shown, when exactly one of the two is
  std::optional<screen_controls::Target> navigation;
  std::optional<screen_controls::Target> claim;
  std::optional<std::uint32_t> gem_amount;  // 1 to 10,000
  std::optional<workshop::Bounds> viewport;
  std::optional<Evidence> evidence;
  std::optional<Popup> popup;
  std::uint64_t input_epoch = 0;  // the screen epoch when the inspection began
  Instant captured_at{};          // the middle of the screen capture; not serialised
  bool operator==(const Observation&) const = default;

  // Less than 2 s old and no input since the inspection began (the device link's screen
  // epoch still equals input_epoch). The epoch that matches no frame is never current.
  // current() measures on the steady clock, for an inspection stamped on it.
  bool current() const;
  bool current_at(Instant now) const;
};

// ---- text primitives ------------------------------------------------------------------

// One OCR text line; the box is in pixels of the image read.
struct Line {
  std::string text;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Line&) const = default;
};

// Pieces between Unicode white space joined by single spaces, in full Unicode lower case.
std::string normalize(std::string_view text);
// "[left,top][right,bottom]" as a box; none unless four integers give a non-empty box.
std::optional<workshop::Bounds> bounds(std::string_view text);
// "50 gems" (any ASCII case, optional sign) as 50; none outside 1 to 10,000.
std::optional<std::int64_t> amount(std::string_view text);
// Tesseract's word rows grouped into lines, in line order; none when OCR fails or a word
// row's position columns are not numbers.
std::optional<std::vector<Line>> lines(const cv::Mat& image, std::string_view psm);
// The grouping of `lines` over Tesseract's TSV text.
std::optional<std::vector<Line>> tsv_lines(std::string_view tsv);
// Whether OCR of the box (scaled to 64 px high, Otsu-binarised) reads `word`.
bool reads(const cv::Mat& grey, const workshop::Bounds& box, std::string_view word);

// ---- the page reader ------------------------------------------------------------------

// One "node" element of the device's accessibility tree.
struct Node {
  std::string text;
  std::string content_desc;
  std::string class_name;
  std::optional<workshop::Bounds> bounds;
  bool enabled = true;
  bool clickable = false;
  bool web = false;  // inside (or itself) a WebView
  bool operator==(const Node&) const = default;

  // The normalised text or content description equals the normalised label.
  bool label(std::string_view label) const;
};

// The nodes of an accessibility XML document in document order; the error says why the
// document was refused (malformed, too deep, too many nodes).
std::expected<std::vector<Node>, std::string> parse_nodes(std::string_view xml);

// The host a node's text shows as the store's address, when it is one of the two hosts.
std::optional<std::string> url_origin(std::string_view text);

// The two hosts of the game's maker. Each is a host name or IPv4 literal with an optional
// ":port"; the port is used only to reach the gift endpoint.
struct Hosts {
  std::string store;   // where the weekly gift is claimed
  std::string reward;  // whose landing page links to the store
};
// MAVRIKON_WEB_STORE_HOST / MAVRIKON_REWARD_HOST, else what configure() took from
// config.yaml, else the built-in defaults.
Hosts hosts();
// Takes web_store.store_host / reward_host from config.yaml; a value that is no host is
// refused with a warning and the default kept.
void configure(const YAML::Node& document);
// The host without its port, in ASCII lower case.
std::string host_name(std::string_view host);

// Reads what the device's browser shows; none when any reading fails or the screen moved
// meanwhile. `stamp` is the clock the caller measures the observation's age on (the
// engine's); without one, the steady clock.
std::optional<Observation> inspect(std::string_view serial, const std::function<Instant()>& stamp = {});

// ---- the weekly gift period -------------------------------------------------------------

// Asks the store's free-gift endpoint for this week's number.
std::expected<std::int64_t, std::string> weekly_period();
// The period fetched less than 60 s ago, else none; starts a background refresh when none
// runs and the last one started 30 s ago or more. Never waits for the network.
std::optional<std::int64_t> cached_weekly_period();

namespace testing {
// Replaces the monotonic clock of the period cache (empty: steady_clock).
void set_period_clock(std::function<Instant()> now);
// Forgets the cached period and the last refresh start.
void reset_period();
// True while a refresh thread runs.
bool period_refreshing();
}  // namespace testing

// Keys in declaration order; a page as its word.
nlohmann::ordered_json to_json(const ControlEvidence& control);
nlohmann::ordered_json to_json(const Evidence& evidence);
nlohmann::ordered_json to_json(const Popup& popup);
nlohmann::ordered_json to_json(const Observation& observation);

}  // namespace browser
