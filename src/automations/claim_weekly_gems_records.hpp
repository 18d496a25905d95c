#pragma once
// The weekly gift claim's per-device records: the claim's progress in its reward period and
// the browser popup window it left open on the device. The claim itself passes in the period
// and the phase it saves from.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "automations/automations.hpp"

namespace db {
class Database;
}

namespace automations::claim_weekly_gems {

enum class Checkpoint : std::uint8_t { none, attempted, confirmed };
enum class Delivery : std::uint8_t { none, pending, attempted, complete, unverified };
std::string_view to_string(Checkpoint checkpoint);
std::string_view to_string(Delivery delivery);

struct Progress {
  std::optional<std::int64_t> period;
  Checkpoint checkpoint = Checkpoint::none;
  std::optional<std::int64_t> amount;
  Delivery delivery = Delivery::none;
  std::optional<std::int64_t> confirmed_at;  // UTC seconds
  bool operator==(const Progress&) const = default;
};

// A browser window left open as a popup: its task and the package that owns it.
struct Popup {
  std::int32_t root_task = 0;
  std::string package;
  bool operator==(const Popup&) const = default;
};

std::string progress_key(std::string_view serial);
std::string popup_key(std::string_view serial);
Json to_json(const Progress& progress);
Json to_json(const Popup& popup);
// A stored progress record without "delivery" reads with delivery pending.
std::expected<Progress, std::string> decode_progress(const Json& value);
std::expected<Popup, std::string> decode_popup(const Json& value);

// Where the claim stands when it saves; it decides the delivery written.
enum class SavePhase : std::uint8_t { website, verifying, other };

// The records of the loaded device, as the claim holds them.
struct Records {
  std::optional<std::string> serial;  // whose records are loaded
  Progress progress;
  std::optional<Popup> popup;
};

struct ReadError {
  enum Kind { storage, invalid } kind = storage;
  std::string text;  // the storage error, or the decoder's message
};

// Loads the device's records unless they are the loaded ones: the popup first (anything
// unreadable is no window), then the progress. On an error nothing is adopted.
std::expected<void, ReadError> read(db::Database& db, std::string_view serial, Records& records);
// The next progress record from the loaded one, the current period and the phase.
Progress next_progress(const Progress& loaded, Checkpoint checkpoint, std::optional<std::int64_t> amount,
                       std::optional<std::int64_t> period, SavePhase phase, std::int64_t utc_now);
// Each write adopts its record only once it is stored; the answer is the storage error.
std::expected<void, std::string> save(db::Database& db, std::string_view serial, Records& records, Checkpoint checkpoint,
                                      std::optional<std::int64_t> amount, std::optional<std::int64_t> period,
                                      SavePhase phase, std::int64_t utc_now);
std::expected<void, std::string> save_progress(db::Database& db, std::string_view serial, Records& records,
                                               const Progress& progress);
std::expected<void, std::string> save_delivery(db::Database& db, std::string_view serial, Records& records,
                                               Delivery delivery);
// Records or clears the window; a failed write is logged and the window is taken anyway.
void save_leftover(db::Database& db, std::string_view serial, Records& records, const std::optional<Popup>& popup);

}  // namespace automations::claim_weekly_gems
