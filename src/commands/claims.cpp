#include <algorithm>

#include "commands.hpp"
#include "db.hpp"
#include "health/health.hpp"
#include "health/upload.hpp"

namespace commands {

ClaimsPage claims_page(std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  ClaimsPage page;
  if (limit) page.limit = std::clamp<std::int64_t>(*limit, 1, 500);
  if (offset) page.offset = std::max<std::int64_t>(*offset, 0);
  return page;
}

std::expected<Json, std::string> get_claims(db::Database& db, ClaimsPage page) {
  auto claims = db.get_claims(page.limit, page.offset);
  if (!claims) return std::unexpected(claims.error());
  Json out = Json::array();
  for (const auto& claim : *claims) out.push_back(claim.to_json());
  return out;
}

std::expected<Json, std::string> get_stats(db::Database& db) { return db.get_stats(); }

std::expected<Json, std::string> cleanup_moving_gems(db::Database& db) {
  return db.cleanup_moving_gem_duplicates(MOVING_GEM_WINDOW_SECONDS);
}

template <class J>
void put_sending_readiness(J& answer, const health::upload::Config& upload) {
  auto ready = health::upload::readiness(upload);
  answer["server_configured"] = ready.ready;
  answer["server_problem"] = ready.ready ? J(nullptr) : J(std::move(ready.reason));
}
template void put_sending_readiness(Json&, const health::upload::Config&);
template void put_sending_readiness(util::json::Ordered&, const health::upload::Config&);

Json health_preview(db::Database& db, const health::upload::Config& upload) {
  Json out = health::preview(db);
  put_sending_readiness(out, upload);
  return out;
}

}  // namespace commands
