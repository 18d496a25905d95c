#include "daily_gems.hpp"

#include "util/json.hpp"

namespace daily_gems {

using util::json::or_null;

nlohmann::ordered_json to_json(const Observation& o) {
  nlohmann::ordered_json out;
  out["cart"] = or_null(o.cart);
  out["notification"] = o.notification;
  out["in_store"] = o.in_store;
  out["free_offer"] = or_null(o.free_offer);
  out["reward_claim"] = or_null(o.reward_claim);
  out["return_to_game"] = or_null(o.return_to_game);
  out["unavailable"] = o.unavailable;
  out["gem_amount"] = or_null(o.gem_amount);
  out["available_in_secs"] = or_null(o.available_in_secs);
  out["website"] = or_null(o.website);
  out["website_available_in_secs"] = or_null(o.website_available_in_secs);
  out["store_viewport"] = or_null(o.store_viewport);
  out["store_layout"] = or_null(o.store_layout);
  return out;
}

std::optional<Observation> observe_found(const cv::Mat&, const cv::Mat&, const vision::Detections*) { return std::nullopt; }

}  // namespace daily_gems
