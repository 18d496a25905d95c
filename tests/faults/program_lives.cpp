// The flows whose lives are the program itself: app::setup with a config document, the
// registry's automations with only the flow's one enabled, the engine's tick loop, the database
// of the data folder and the real device link to the simulated phone, which shows pictures the
// real screen readers (templates and OCR) read.
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <yaml-cpp/yaml.h>

#include "../detector/environment.hpp"
#include "adb.hpp"
#include "claim_lives.hpp"
#include "logging.hpp"
#include "program_run.hpp"
#include "quiet_clock.hpp"
#include "screens.hpp"
#include "util/png.hpp"

namespace faults {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ts = testing_support;

// Drawn once per test process, before any life: the readers' templates and the detector's in
// one folder the resource look-up uses (the lives inherit it), and the config naming them.
struct Drawn {
  ts::TempDir dir;
  std::unique_ptr<detector_fixtures::TemplateEnvironment> templates;
  std::string config;
};
Drawn& drawn() {
  static Drawn* d = [] {
    auto* d = new Drawn;
    const fs::path readers = ts::template_dir();
    d->templates = std::make_unique<detector_fixtures::TemplateEnvironment>();
    const fs::path into = fs::path(d->templates->path("x")).parent_path();
    for (const auto& e : fs::directory_iterator(readers))
      if (!fs::exists(into / e.path().filename())) fs::copy_file(e.path(), into / e.path().filename());
    d->config = YAML::Dump(d->templates->config());
    return d;
  }();
  return *d;
}

// A tap inside `box` on `from` shows `to`.
Json tap(const std::string& from, const cv::Rect& box, const std::string& to) {
  return {{"on", "tap"}, {"from", from}, {"region", {box.x, box.y, box.x + box.width, box.y + box.height}}, {"screen", to}};
}

Pictures draw(const std::vector<std::pair<std::string, nlohmann::json>>& screens,
              const std::function<void(Pictures&, const std::map<std::string, ts::Screen>&)>& wire) {
  Drawn& d = drawn();
  std::vector<ts::Layout> layouts;
  for (const auto& [_, items] : screens) layouts.push_back({1080, 2400, items});
  const auto composed = ts::compose(layouts);
  Pictures p;
  std::map<std::string, ts::Screen> by_name;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const fs::path png = d.dir / (screens[i].first + ".png");
    if (!util::png::write_file(png, composed[i].color)) throw std::runtime_error("cannot write " + png.string());
    p.png[screens[i].first] = png;
    by_name[screens[i].first] = composed[i];
  }
  wire(p, by_name);
  return p;
}

// ---- the daily gems ---------------------------------------------------------------------------

const Pictures& daily_gems_pictures() {
  static const Pictures p = [] {
    using ts::control, ts::dot, ts::text;
    const nlohmann::json store = nlohmann::json::array({control("store_heading.png", 0.5, 0.05), control("store_return.png", 0.5, 0.94),
                                  control("weekly_website_label.png", 0.5, 0.3), control("daily_gem_icon.png", 0.3, 0.55),
                                  control("daily_free_label.png", 0.245, 0.584)});
    nlohmann::json claimable = store, consumed = store;
    claimable.push_back(control("weekly_website_claim.png", 0.5, 0.35));
    claimable.push_back(control("daily_free_offer.png", 0.3333, 0.65));
    claimable.push_back(text("60", 0.375, 0.584, 40));
    consumed.push_back(text("6d23h", 0.5, 0.34375, 40));
    consumed.push_back(text("23h59m", 0.244, 0.654, 42));
    return draw({{"game", nlohmann::json::array({control("store_cart.png", 0.1, 0.05), dot(0.0556, 0.03, 20)})},
                 {"store", claimable},
                 {"popup",
                  nlohmann::json::array({control("daily_reward_claim.png", 0.5, 0.75),
                                         control("daily_reward_gems_label.png", 0.5, 0.6), text("60", 0.378, 0.6, 40)})},
                 {"consumed", consumed},
                 {"home", nlohmann::json::array({control("store_cart.png", 0.1, 0.05)})}},
                [](Pictures& p, const std::map<std::string, ts::Screen>& s) {
                  const cv::Rect offer = s.at("store").box("daily_free_offer.png");
                  const cv::Rect claim = s.at("popup").box("daily_reward_claim.png");
                  p.transitions = Json::array({tap("game", s.at("game").box("store_cart.png"), "store"),
                                               tap("store", offer, "popup"), tap("popup", claim, "consumed"),
                                               tap("consumed", s.at("consumed").box("store_return.png"), "home"),
                                               tap("store", s.at("store").box("store_return.png"), "game")});
                  p.rewards = {{"store", offer}, {"popup", claim}};
                });
  }();
  return p;
}

Flow daily_gems() {
  return Flow{
      .id = "claim_daily_gems",
      .key = std::string("automation.claim_daily_gems.progress.") + SERIAL,
      .frame_gap = 1000ms,
      .resume_age = 90,
      .inputs = 4,
      .reward_inputs = {2, 3},
      .first = "game",
      .reward_screen = "store",
      .in_flight =
          [](const Json& r) {
            const std::string c = r.value("checkpoint", "");
            return c == "free_tapped" || c == "reward_tapped";
          },
      .pictures = daily_gems_pictures,
      .settings = {{"action_interval_secs", 1}},
  };
}

// ---- the life ---------------------------------------------------------------------------------

std::int64_t utc_seconds(const automations::Clock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.utc().time_since_epoch()).count();
}

}  // namespace

std::vector<Flow> program_flows() { return {daily_gems()}; }

void live_program(const Flow& flow, ts::SimPhone& phone, const fs::path& data, std::int64_t utc_start, int out) {
  try {
    phone.reopen_control();
    adb::testing::forget_device_features();
    auto clock = std::make_shared<ts::QuietClock>(automations::Instant(std::chrono::hours(1000)),
                                                  automations::UtcTime(std::chrono::seconds(utc_start)));
    // Its own scope: the run's temporary folder goes before the life ends.
    {
      ts::ProgramRun run(phone, YAML::Load(drawn().config), clock, data);
      run.enable(flow.id, flow.settings);
      run.start();
      // Until the phone has had no input for the quiet span of the engine's time.
      std::size_t events = 0, inputs = phone.input_log(SERIAL).size();
      std::int64_t said_utc = -1;
      automations::Instant last_input = clock->now();
      for (;;) {
        if (const auto utc = utc_seconds(*clock); utc != said_utc) say(out, "utc " + std::to_string(said_utc = utc));
        const auto sent = run.events();
        for (; events < sent.size(); ++events) {
          const auto& [channel, payload] = sent[events];
          if (channel != "engine-event") continue;
          say(out, "event " + phone.state(SERIAL).value("screen", "") + " " + payload.dump());
          if (payload.value("event", "") == "claim" && payload.contains("claim_id"))
            say(out, "stored " + std::to_string(payload["claim_id"].get<std::int64_t>()));
        }
        if (const auto n = phone.input_log(SERIAL).size(); n != inputs) {
          inputs = n;
          last_input = clock->now();
        }
        if (clock->now() - last_input >= flow.quiet) break;
        std::this_thread::sleep_for(20ms);
      }
      const Json status = run.automation_status(flow.id);
      run.stop();
      say(out, "status " + status.dump());
      run.shut_down();
    }
    logging::flush();
    _exit(0);
  } catch (const std::exception& e) {
    say(out, std::string("error ") + e.what());
    _exit(3);
  }
}

}  // namespace faults
