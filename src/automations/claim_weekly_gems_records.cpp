#include "automations/claim_weekly_gems_records.hpp"

#include <array>

#include "automations/claim_family.hpp"
#include "db.hpp"
#include "logging.hpp"

namespace automations::claim_weekly_gems {

namespace cf = claim_family;

namespace {

constexpr std::string_view LOG = "app_lib::automations::claim_weekly_gems";
constexpr std::array<std::string_view, 3> CHECKPOINTS{"none", "attempted", "confirmed"};
constexpr std::array<std::string_view, 5> DELIVERIES{"none", "pending", "attempted", "complete", "unverified"};

template <class E, std::size_t N>
std::expected<E, std::string> enum_of(const Json& object, std::string_view key, const std::array<std::string_view, N>& names) {
  auto text = cf::required<std::string>(object, key);
  if (!text) return std::unexpected(text.error());
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == *text) return static_cast<E>(i);
  return std::unexpected("unknown variant `" + *text + "` for `" + std::string(key) + "`");
}

Json or_null(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string_view to_string(Checkpoint c) { return CHECKPOINTS[static_cast<std::size_t>(c)]; }
std::string_view to_string(Delivery d) { return DELIVERIES[static_cast<std::size_t>(d)]; }

std::string progress_key(std::string_view serial) { return "automation.claim_weekly_gems.progress." + std::string(serial); }
std::string popup_key(std::string_view serial) { return "automation.claim_weekly_gems.popup." + std::string(serial); }

Json to_json(const Progress& p) {
  return Json{{"period", or_null(p.period)},
              {"checkpoint", to_string(p.checkpoint)},
              {"amount", or_null(p.amount)},
              {"delivery", to_string(p.delivery)},
              {"confirmed_at", or_null(p.confirmed_at)}};
}

Json to_json(const Popup& p) { return Json{{"root_task", p.root_task}, {"package", p.package}}; }

std::expected<Progress, std::string> decode_progress(const Json& value) {
  if (auto ok = cf::expect_object(value, "a weekly gift progress record"); !ok) return std::unexpected(ok.error());
  Progress p;
  auto period = cf::optional<std::int64_t>(value, "period");
  if (!period) return std::unexpected(period.error());
  auto checkpoint = enum_of<Checkpoint>(value, "checkpoint", CHECKPOINTS);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  auto amount = cf::optional<std::int64_t>(value, "amount");
  if (!amount) return std::unexpected(amount.error());
  p.delivery = Delivery::pending;
  if (auto it = value.find("delivery"); it != value.end() && !it->is_null()) {
    auto delivery = enum_of<Delivery>(value, "delivery", DELIVERIES);
    if (!delivery) return std::unexpected(delivery.error());
    p.delivery = *delivery;
  }
  auto confirmed = cf::optional<std::int64_t>(value, "confirmed_at");
  if (!confirmed) return std::unexpected(confirmed.error());
  p.period = *period;
  p.checkpoint = *checkpoint;
  p.amount = *amount;
  p.confirmed_at = *confirmed;
  return p;
}

std::expected<Popup, std::string> decode_popup(const Json& value) {
  if (auto ok = cf::expect_object(value, "a browser popup record"); !ok) return std::unexpected(ok.error());
  auto task = cf::required<std::int32_t>(value, "root_task");
  if (!task) return std::unexpected(task.error());
  auto package = cf::required<std::string>(value, "package");
  if (!package) return std::unexpected(package.error());
  return Popup{*task, *package};
}

std::expected<void, ReadError> read(db::Database& db, std::string_view serial, Records& records) {
  if (records.serial && *records.serial == serial) return {};
  std::optional<Popup> popup;
  if (auto stored = db.get_setting(popup_key(serial)); stored && *stored)
    if (auto decoded = decode_popup(**stored)) popup = *decoded;
  records.popup = popup;

  auto stored = db.get_setting(progress_key(serial));
  if (!stored) return std::unexpected(ReadError{ReadError::storage, stored.error()});
  Progress progress;
  if (*stored) {
    auto decoded = decode_progress(**stored);
    if (!decoded) return std::unexpected(ReadError{ReadError::invalid, decoded.error()});
    progress = *decoded;
  }
  records.progress = progress;
  records.serial = std::string(serial);
  return {};
}

Progress next_progress(const Progress& loaded, Checkpoint checkpoint, std::optional<std::int64_t> amount,
                       std::optional<std::int64_t> period, SavePhase phase, std::int64_t utc_now) {
  Progress next;
  next.period = period;
  next.checkpoint = checkpoint;
  next.amount = amount ? amount : (loaded.period == period ? loaded.amount : std::nullopt);
  if (checkpoint == Checkpoint::attempted) {
    next.delivery = Delivery::none;
    next.confirmed_at.reset();
  } else {
    next.delivery = phase == SavePhase::website     ? Delivery::none
                    : phase == SavePhase::verifying ? Delivery::pending
                                                    : loaded.delivery;
    next.confirmed_at =
        loaded.checkpoint == Checkpoint::confirmed && loaded.confirmed_at ? loaded.confirmed_at : std::optional(utc_now);
  }
  return next;
}

std::expected<void, std::string> save_progress(db::Database& db, std::string_view serial, Records& records,
                                               const Progress& progress) {
  if (auto written = cf::write_record(db, "claim_weekly_gems", progress_key(serial), to_json(progress)); !written)
    return std::unexpected(written.error());
  records.progress = progress;
  return {};
}

std::expected<void, std::string> save(db::Database& db, std::string_view serial, Records& records, Checkpoint checkpoint,
                                      std::optional<std::int64_t> amount, std::optional<std::int64_t> period,
                                      SavePhase phase, std::int64_t utc_now) {
  return save_progress(db, serial, records, next_progress(records.progress, checkpoint, amount, period, phase, utc_now));
}

std::expected<void, std::string> save_delivery(db::Database& db, std::string_view serial, Records& records,
                                               Delivery delivery) {
  Progress next = records.progress;
  next.delivery = delivery;
  return save_progress(db, serial, records, next);
}

void save_leftover(db::Database& db, std::string_view serial, Records& records, const std::optional<Popup>& popup) {
  if (records.popup == popup) return;
  if (auto written = db.set_setting(popup_key(serial), popup ? to_json(*popup) : Json(nullptr)); !written)
    logging::warn(LOG, "[claim_weekly_gems] Could not record browser popup task: {}", written.error());
  records.popup = popup;
}

}  // namespace automations::claim_weekly_gems
