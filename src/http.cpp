#include "http.hpp"

namespace http {
std::string user_agent() { return "Mavrikon/1.31.0+0 (linux)"; }
Settings weekly_gift() { return {}; }
Settings support_upload() { return {}; }
Settings health_upload() { return {}; }
Settings update_first() { return {}; }
Settings update_second() { return {}; }
std::optional<std::string> Response::header(std::string_view) const { return std::nullopt; }
std::expected<Response, Error> Client::send(const Request&) const {
  return std::unexpected(Error{ErrorKind::Other, "not available yet"});
}
std::expected<Response, Error> Client::get(std::string url, std::size_t limit) const {
  Request r;
  r.url = std::move(url);
  r.body_limit = limit;
  return send(r);
}
std::expected<Client, std::string> client(Settings settings) { return Client(std::move(settings)); }
}  // namespace http
