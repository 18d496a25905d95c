#include <array>
#include <fstream>

#include "adb.hpp"
#include "commands.hpp"
#include "db.hpp"
#include "scrcpy.hpp"
#include "util/crypto.hpp"

namespace commands {

namespace {
Json refused(std::string message, bool native) {
  Json out{{"error", std::move(message)}, {"ok", false}};
  if (native) out["native"] = true;
  return out;
}
// The server file a failed start pushed, and whether it is an archive at all: a scrcpy server
// is a jar (a zip archive), and a phone given anything else only says "Aborted".
Json server_file(const host::AppHandle& app) {
  auto path = scrcpy::find_server(app);
  if (!path) return nullptr;
  std::array<char, 4> magic{};
  std::ifstream in(*path, std::ios::binary);
  in.read(magic.data(), magic.size());
  const bool archive = in.gcount() == 4 && magic == std::array<char, 4>{'P', 'K', '\x03', '\x04'};
  return Json{{"archive", archive}, {"path", path->string()}};
}
}  // namespace

Json get_screen_info(db::Database& db) { return adb::screen_info(get_device(db)); }

Json get_screen_frame(db::Database& db) {
  auto png = adb::capture_screen_result(get_device(db));
  // The device link's own text stays in its log; the page only learns that it failed.
  if (!png || png->empty()) return refused("Screen capture failed", false);
  return Json{{"format", "png"}, {"frame", util::base64_encode(*png)}, {"ok", true}};
}

Json start_screen_stream(const host::AppHandle& app, db::Database& db, scrcpy::ScrcpyStreamState& stream,
                         host::ChannelPtr channel) {
  std::string device = get_device(db);
  auto quality = scrcpy::StreamConfig::from_db(db);
  Json out = stream.start(app, device, std::move(channel), quality).to_json();
  if (out.value("ok", true) == false) {
    if (Json file = server_file(app); !file.is_null()) out["serverFile"] = std::move(file);
  }
  return out;
}

Json stop_screen_stream(scrcpy::ScrcpyStreamState& stream) { return stream.stop().to_json(); }

Json get_screen_stream_status(scrcpy::ScrcpyStreamState& stream) { return stream.status().to_json(); }

void acknowledge_screen_video(scrcpy::ScrcpyStreamState& stream, std::uint32_t stream_id, std::uint64_t sequence) {
  stream.acknowledge_video(stream_id, sequence);
}

Json screen_control_event_blocking(db::Database& db, scrcpy::ScrcpyStreamState& stream, const ControlEvent& e) {
  bool dry = dry_run(db);
  std::string device = get_device(db);
  if (e.event_type == "key") {
    if (!e.keycode) return refused("Missing keycode", false);
    auto sent = stream.send_key(device, *e.keycode, dry);
    if (!sent) return refused(sent.error(), true);
    return *sent;
  }
  if (e.event_type == "touch") {
    if (!e.action) return refused("Missing touch action", false);
    auto action = scrcpy::TouchAction::parse(*e.action);
    if (!action) return refused(action.error(), false);
    if (!e.x || !e.y || !e.width || !e.height) return refused("Missing touch position or screen size", false);
    auto sent = stream.send_touch(device, *action, *e.x, *e.y, *e.width, *e.height, dry);
    if (!sent) return refused(sent.error(), true);
    return *sent;
  }
  return refused("Unknown screen control event type: " + e.event_type, true);
}

}  // namespace commands
