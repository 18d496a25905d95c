/*
 * Posts finished, unsent daily summaries to a server as JSON batches from a detached background
 * thread. The thread started by start waits once, then repeats cycle and sleeps for as many
 * seconds as cycle returns, so that return value is the whole schedule. A cycle resolves address
 * and credential afresh, splits the unsent days into batches, posts them one after another and
 * turns each answer into an Outcome, which decides the days to mark as sent and the next wait. The
 * failure count and the digest of a refused credential live in a State held in memory by that
 * thread, so a restart forgets both.
 */
#include "health/upload.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <expected>
#include <thread>

#include "db.hpp"
#include "http.hpp"
#include "logging.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"

namespace health::upload {
namespace {

constexpr std::string_view TARGET = "app_lib::health::upload";
constexpr std::size_t TOKEN_FILE_LIMIT = 4096;

// Atomic because a test may swap the sleep while the upload thread is reading it; null means real
// sleeping.
std::atomic<health::testing::Sleep> g_sleep{nullptr};

void pause(std::uint64_t secs) {
  auto s = g_sleep.load(std::memory_order_relaxed);
  if (s) {
    s(std::chrono::seconds(secs));
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(secs));
  }
}

// A variable that is unset, empty or only whitespace gives nullopt, so callers go on to their next
// source. The value is copied because getenv returns storage that the environment owns.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view t = util::trim(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Visible ASCII only, so the credential can never break out of its header line.
bool usable_token(std::string_view t) {
  // Bytes of 0x80 and above fail whether char is signed or not: as negative values they miss the
  // lower bound, as positive ones the upper.
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Why a configuration cannot send: the text for the window, and whether a source was set but
// refused (then the sender's log says so too, once per use).
struct Refusal {
  std::string reason;
  bool refused_source = false;
};

std::string token_advice(const std::filesystem::path& dir) {
  return fmt::format("save it in the file {} (mode 0600), or start Mavrikon with MAVRIKON_API_TOKEN set",
                     (dir / "api-token").string());
}

// The credential: MAVRIKON_API_TOKEN, else the private file; the refusal when neither gives one.
std::expected<std::string, Refusal> find_token(const Config& config) {
  std::optional<std::string> token = env("MAVRIKON_API_TOKEN");
  // The environment wins: once it gives a token the file is not even looked at, so a file with
  // wrong permissions does no harm then.
  if (!token && !config.data_dir.empty()) {
    std::filesystem::path file = config.data_dir / "api-token";
    struct stat st {};
    // lstat does not follow links, so a symbolic link fails the regular-file test below. When
    // lstat itself fails, the file counts as absent and the result is the plain "not set" refusal.
    if (::lstat(file.c_str(), &st) == 0) {
      // The mask 077 covers every group and other permission bit: 0600 & 077 is 0 and passes, 0640
      // & 077 is 040 and is refused. The owner must be the effective user of this process.
      if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid())
        return std::unexpected(Refusal{
            fmt::format("The credential file {} must be a private file (mode 0600); not used", file.string()), true});
      auto text = util::fs::read_file_limited(file, TOKEN_FILE_LIMIT);
      if (!text) return std::unexpected(Refusal{fmt::format("Could not read the credential file {}", file.string()), true});
      std::string_view t = util::trim(*text);
      // A file holding only whitespace is treated like a missing one, not as a refused source.
      if (!t.empty()) token = std::string(t);
    }
  }
  if (!token) return std::unexpected(Refusal{"No API credential is set: " + token_advice(config.data_dir)});
  if (!usable_token(*token))
    return std::unexpected(Refusal{"The API credential holds characters a header cannot carry; not used", true});
  return std::move(*token);
}

bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  if (host.substr(0, 4) != "127.") return false;
  // Digits and dots only, so a host name that merely begins with "127." does not pass as this
  // computer.
  return std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The host of "scheme://[user@]host[:port][/...]", lower-cased; nullopt when malformed.
std::optional<std::string> host_of(std::string_view rest) {
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no user info with a token
  std::string_view host = authority;
  // An IPv6 literal contains colons itself, so it is taken up to its bracket before any port is
  // looked for: "[::1]:8080/x" gives "[::1]", while "localhost:8080/x" is cut at the colon.
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(0, close + 1);
  } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  return util::to_lower_ascii(host);
}

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool is_date_in(const std::vector<Date>& batch, Date d) { return std::find(batch.begin(), batch.end(), d) != batch.end(); }

// Accepts a day from the server's answer only if it was part of the batch just sent, so an answer
// cannot cause other days to be marked as sent.
std::optional<Date> batch_date(const nlohmann::json& v, const std::vector<Date>& batch) {
  if (!v.is_string()) return std::nullopt;
  auto d = parse_date(v.get_ref<const std::string&>());
  if (!d || !is_date_in(batch, *d)) return std::nullopt;
  return d;
}

// Reduces a server-supplied name to letters, digits, dots and underscores, at most 48 of them,
// because it ends up in a log line. A missing or non-text field gives "?"; the element must be an
// object.
std::string field_name(const nlohmann::json& element) {
  auto it = element.find("field");
  if (it == element.end() || !it->is_string()) return "?";
  std::string out;
  for (char c : it->get_ref<const std::string&>()) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (keep && out.size() < 48) out.push_back(c);
  }
  return out;
}

// Starts from the shared upload settings and replaces only what the configuration sets.
http::Settings client_settings(const Config& config) {
  http::Settings settings = http::health_upload();
  if (config.extra_ca_file) settings.extra_ca_file = config.extra_ca_file->string();
  if (config.request_time_limit) settings.timeout = *config.request_time_limit;
  return settings;
}

// One POST of the batch; nullopt when no answer could be read.
std::optional<Answer> send(const http::Client& client, const Endpoint& endpoint, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = endpoint.url;
  request.headers = {{"Authorization", "Bearer " + endpoint.token}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.body_limit = MAX_ANSWER_BYTES;
  request.cut_body = true;  // the status decides even when the body is long
  auto response = client.send(request);
  if (!response) return std::nullopt;
  return Answer{response->status, response->header("retry-after"), std::move(response->body)};
}

}  // namespace

// Takes base_url from the api section when it is a non-blank scalar. Any other shape, or an
// exception from the YAML library, leaves yaml_base_url unset while data_dir is kept.
Config Config::from_yaml(const YAML::Node& document, std::filesystem::path data_dir) {
  Config c;
  c.data_dir = std::move(data_dir);
  try {
    if (document.IsMap()) {
      YAML::Node api = document["api"];
      if (api && api.IsMap()) {
        YAML::Node url = api["base_url"];
        if (url && url.IsScalar()) {
          std::string_view t = util::trim(url.Scalar());
          if (!t.empty()) c.yaml_base_url = std::string(t);
        }
      }
    }
  } catch (const std::exception&) {
  }
  return c;
}

namespace {

constexpr std::string_view ADDRESS_ADVICE =
    "add base_url to the api section of config.yaml, or start Mavrikon with MAVRIKON_API_URL set";

// Checks the address first and the credential last, so with both missing the reason names the
// address. An unset source gives a Refusal with refused_source false, which endpoint passes over
// without a log line; a source that is set but unusable is logged.
std::expected<Endpoint, Refusal> resolve(const Config& config, std::string_view path) {
  std::optional<std::string> base = env("MAVRIKON_API_URL");
  if (!base) base = config.yaml_base_url;
  if (!base) return std::unexpected(Refusal{fmt::format("No server address is set: {}", ADDRESS_ADVICE)});
  std::string url = trim_trailing_slashes(*base);
  std::string lower = util::to_lower_ascii(url);
  // Stays empty for any scheme other than http and https, which the next check turns into a
  // refusal.
  std::optional<std::string> host;
  bool secure = lower.rfind("https://", 0) == 0;
  bool plain = lower.rfind("http://", 0) == 0;
  if (secure) host = host_of(std::string_view(url).substr(8));
  if (plain) host = host_of(std::string_view(url).substr(7));
  // The cast matters: with a signed char, non-ASCII bytes would be negative and count as control
  // characters.
  if (!host || !util::is_valid_utf8(url) ||
      std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; }))
    return std::unexpected(Refusal{
        "The API address is not a usable URL: it must be an https address (MAVRIKON_API_URL, else base_url in "
        "the api section of config.yaml)",
        true});
  // The request carries the bearer token in a header, so unencrypted http is accepted for loopback
  // hosts alone. host_of has already lower-cased the host for this comparison.
  if (plain && !is_loopback(*host))
    return std::unexpected(Refusal{
        "The API address must use https (plain http only to this computer): check MAVRIKON_API_URL, else "
        "base_url in the api section of config.yaml",
        true});
  auto token = find_token(config);
  if (!token) return std::unexpected(std::move(token.error()));
  return Endpoint{url + std::string(path), std::move(*token)};
}

}  // namespace

std::optional<std::string> credential(const Config& config) {
  auto token = find_token(config);
  if (!token) {
    if (token.error().refused_source) logging::warn(TARGET, "[health] {}", token.error().reason);
    return std::nullopt;
  }
  return std::move(*token);
}

// Runs the same checks as endpoint but hands the reason back instead of logging it, and contacts
// no server.
Readiness readiness(const Config& config) {
  auto where = resolve(config, PATH);
  if (!where) return Readiness{false, std::move(where.error().reason)};
  return Readiness{true, {}};
}

std::optional<Endpoint> endpoint(const Config& config, std::string_view path) {
  auto where = resolve(config, path);
  if (!where) {
    if (where.error().refused_source) logging::warn(TARGET, "[health] {}; nothing is sent", where.error().reason);
    return std::nullopt;
  }
  return std::move(*where);
}

// Reads Retry-After as whole seconds, clamped to one minute up to one day: "5" gives 60, "+120"
// gives 120, "100000" gives 86400. A missing header, an HTTP date or other text gives 3600.
std::uint64_t retry_delay(const std::optional<std::string>& header) {
  constexpr std::uint64_t fallback = 3600;
  if (!header) return fallback;
  const std::string& raw = *header;
  bool visible = std::all_of(raw.begin(), raw.end(), [](char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; });
  if (!visible) return fallback;
  std::string_view t = util::trim(raw);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return fallback;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return fallback;
    // A number too big for 64 bits gives the 3600 fallback, not the one-day maximum.
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<unsigned>(c - '0'), &n))
      return fallback;
  }
  return std::clamp<std::uint64_t>(n, 60, 86400);
}

// Maps an HTTP answer to what cycle does next. Failed leads to the rising retry delays, Refused to
// the normal delay, and the body matters only for status 200.
Outcome read_answer(const std::optional<Answer>& answer, const std::vector<Date>& batch) {
  if (!answer) return Failed{"network"};
  std::uint64_t delay = retry_delay(answer->retry_after);
  // Stays null when the body is not valid JSON, for example because it was cut at the size limit;
  // a 200 then ends as an unreadable response and no day is marked.
  nlohmann::json body = nullptr;
  if (auto parsed = util::json::parse(answer->body)) body = std::move(*parsed);
  switch (answer->status) {
    case 200: {
      if (!body.is_object() || !body.contains("accepted") || !body.contains("rejected") ||
          !body["accepted"].is_array() || !body["rejected"].is_array())
        return Failed{"unreadable response"};
      Sent sent;
      for (const auto& e : body["accepted"]) {
        if (auto d = batch_date(e, batch)) sent.accepted.push_back(*d);
      }
      // Malformed entries are skipped one by one, so the rest of the answer still counts. A day
      // named in neither list stays unsent in the store.
      for (const auto& e : body["rejected"]) {
        if (!e.is_object()) continue;
        auto day = e.find("day");
        if (day == e.end()) continue;
        if (auto d = batch_date(*day, batch)) sent.rejected.emplace_back(*d, field_name(e));
      }
      return sent;
    }
    case 400: return Refused{"validation failed"};
    case 401: return CredentialRefused{};
    case 413: return Refused{"too large"};
    case 415: return Refused{"unsupported media type"};
    case 429: return RateLimited{delay};
    case 503: return Refused{"disabled on the server"};
    default: return Failed{"server error"};
  }
}

// Moves days from the front of pending into one batch, keeping their order. Oversized days are set
// aside in too_large and do not end the batch; pending keeps what did not fit for the next call.
Batch build_batch(std::vector<SummarisedDay>& pending) {
  Batch batch;
  std::size_t running = 0;
  std::size_t taken = 0;
  while (taken < pending.size()) {
    SummarisedDay& next = pending[taken];
    std::string json = util::json::dump(next.summary);
    if (json.size() > MAX_SUMMARY_BYTES) {
      batch.too_large.push_back(next.day);
      ++taken;
      continue;
    }
    if (batch.days.size() >= MAX_BATCH_DAYS) break;
    if (running + json.size() >= BATCH_BUDGET_BYTES) break;
    // The extra byte is the comma between summaries. With three summaries of 100 bytes, running is
    // 202 after two, and the third is taken only if 302 is below the budget. The enclosing object
    // that cycle adds is not counted.
    running += json.size() + 1;
    batch.days.push_back(BatchDay{next.day, std::move(json)});
    ++taken;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
  return batch;
}

// Does one round of sending and returns the seconds to wait before the next. Setting, address and
// token are read again on every call, so a changed token file takes effect without a restart.
std::uint64_t cycle(db::Database& db, const Config& config, State& state) {
  if (!sending_enabled(db)) return NORMAL_DELAY_SECS;
  auto where = endpoint(config);
  if (!where) return NORMAL_DELAY_SECS;
  std::string digest = util::sha256_hex(where->token);
  // A token the server has refused is not tried again while it stays the same; a different token
  // has another digest and passes. Keeping the digest avoids holding the token itself in State.
  if (state.refused_digest && *state.refused_digest == digest) return NORMAL_DELAY_SECS;
  auto client = http::client(client_settings(config));
  if (!client) {
    logging::warn(TARGET, "[health] No HTTP client: {}", client.error());
    return NORMAL_DELAY_SECS;
  }

  std::vector<SummarisedDay> pending = unsent_days(db);
  for (int round = 0; round < MAX_BATCHES; ++round) {
    Batch batch = build_batch(pending);
    if (!batch.too_large.empty()) {
      logging::warn(TARGET, "[health] {} day(s) over the size limit, not sent", batch.too_large.size());
      // Marked as sent although they were not, since otherwise unsent_days would return them on
      // every cycle.
      mark_sent(db, batch.too_large);
    }
    if (batch.days.empty()) break;

    std::string body = "{\"summaries\":[";
    // Kept apart from the body, which is moved into the request, because the answer is checked
    // against these dates.
    std::vector<Date> dates;
    for (std::size_t i = 0; i < batch.days.size(); ++i) {
      if (i) body += ',';
      body += batch.days[i].json;
      dates.push_back(batch.days[i].day);
    }
    body += "]}";

    Outcome outcome = read_answer(send(*client, *where, std::move(body)), dates);

    if (auto* sent = std::get_if<Sent>(&outcome)) {
      state.failures = 0;
      std::vector<Date> marked = sent->accepted;
      if (sent->rejected.empty()) {
        logging::info(TARGET, "[health] Sent {} daily summaries", sent->accepted.size());
      } else {
        std::string fields;
        for (const auto& [day, field] : sent->rejected) {
          if (!fields.empty()) fields += ", ";
          fields += field;
          // Rejected days are marked too, so the same summary is not offered again.
          marked.push_back(day);
        }
        logging::warn(TARGET, "[health] Sent {} daily summaries, {} rejected (fields: {})", sent->accepted.size(),
                      sent->rejected.size(), fields);
      }
      // Marking comes after the answer: if the process ends in between, the days are still unsent
      // and go out again later.
      mark_sent(db, marked);
      continue;
    }
    if (std::holds_alternative<CredentialRefused>(outcome)) {
      logging::warn(TARGET, "[health] The server refused the API credential; nothing is sent until it changes");
      state.refused_digest = digest;
      return NORMAL_DELAY_SECS;
    }
    if (auto* limited = std::get_if<RateLimited>(&outcome)) {
      logging::info(TARGET, "[health] Rate limited; next try in {} s", limited->delay_secs);
      return limited->delay_secs;
    }
    if (auto* refused = std::get_if<Refused>(&outcome)) {
      logging::info(TARGET, "[health] Not sent ({}); next try in 6 h", refused->category);
      return NORMAL_DELAY_SECS;
    }
    const auto& failed = std::get<Failed>(outcome);
    static constexpr std::uint64_t ladder[] = {900, 3600, 21600};
    // Successive failures wait 900, 3600 and 21600 s, after which the count returns to 0 and the
    // next failure waits 900 s again. A successful batch also resets it; the other outcomes leave
    // it alone.
    std::uint64_t delay = ladder[std::min(state.failures, 2u)];
    state.failures = state.failures >= 2 ? 0 : state.failures + 1;
    logging::info(TARGET, "[health] Not sent ({}); next try in {} min", failed.category, delay / 60);
    return delay;
  }
  return NORMAL_DELAY_SECS;
}

// Does nothing without a database. The thread shares ownership of it, so the database object
// outlives the caller's own pointer; a thread that cannot be started costs one warning and no
// uploads.
void start(std::shared_ptr<db::Database> db, Config config) {
  if (!db) return;
  std::string error;
  auto thread = util::spawn_thread(
      "health-upload",
      [db = std::move(db), config = std::move(config)] {
        // Owned by this thread for the life of the process, which may end at any moment.
        State* state = new State();
        pause(FIRST_WAIT_SECS);
        for (;;) pause(cycle(*db, config, *state));
      },
      0, &error);
  if (thread) {
    thread->detach();
  } else {
    logging::warn(TARGET, "[health] Could not start the upload thread: {}", error);
  }
}

namespace testing {
void set_sleep(health::testing::Sleep sleep) { g_sleep.store(sleep); }
}  // namespace testing

}  // namespace health::upload
