#include "browser.hpp"

#include "adb.hpp"
#include "util/json.hpp"

namespace browser {

using util::json::or_null;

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
