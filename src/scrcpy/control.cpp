// Control: the user's touches and keys as control messages, written to the device's socket.
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "adb.hpp"
#include "logging.hpp"
#include "scrcpy/internal.hpp"
#include "util/text.hpp"

namespace scrcpy {

using namespace detail;

namespace {
constexpr std::size_t DRAIN_CHUNK = 1024;
}  // namespace

std::expected<TouchAction, std::string> TouchAction::parse(std::string_view text) {
  if (text == "down") return TouchAction(Down);
  if (text == "move") return TouchAction(Move);
  if (text == "up") return TouchAction(Up);
  if (text == "cancel") return TouchAction(Cancel);
  return std::unexpected("Unknown touch action: " + std::string(text));
}

std::string_view TouchAction::text() const {
  switch (v_) {
    case Down: return "down";
    case Move: return "move";
    case Up: return "up";
    case Cancel: return "cancel";
  }
  return "cancel";
}

std::array<std::uint8_t, 32> TouchAction::message(std::int32_t x, std::int32_t y, std::uint16_t width,
                                                  std::uint16_t height) const {
  std::uint16_t pressure = (v_ == Down || v_ == Move) ? 0xFFFF : 0;
  std::uint32_t action_button = (v_ == Down || v_ == Up) ? 1 : 0;
  std::uint32_t buttons = (v_ == Down || v_ == Move) ? 1 : 0;
  std::array<std::uint8_t, 32> m{};
  m[0] = 2;
  m[1] = static_cast<std::uint8_t>(v_);
  put_be(&m[2], 0xFFFFFFFFFFFFFFFEull, 8);
  put_be(&m[10], static_cast<std::uint32_t>(x), 4);
  put_be(&m[14], static_cast<std::uint32_t>(y), 4);
  put_be(&m[18], width, 2);
  put_be(&m[20], height, 2);
  put_be(&m[22], pressure, 2);
  put_be(&m[24], action_button, 4);
  put_be(&m[28], buttons, 4);
  return m;
}

std::optional<std::uint32_t> keycode_for(std::string_view name) {
  static constexpr std::pair<std::string_view, std::uint32_t> KEYS[] = {
      {"TAB", 61},        {"DEL", 67},         {"HOME", 3},         {"BACK", 4},           {"MENU", 82},
      {"ENTER", 66},      {"POWER", 26},       {"SPACE", 62},       {"RECENT", 187},       {"ESCAPE", 111},
      {"WAKEUP", 224},    {"DPAD_UP", 19},     {"DPAD_DOWN", 20},   {"DPAD_LEFT", 21},     {"VOLUME_UP", 24},
      {"APP_SWITCH", 187}, {"DPAD_RIGHT", 22}, {"DPAD_CENTER", 23}, {"VOLUME_DOWN", 25},   {"VOLUME_MUTE", 164}};
  if (name.size() > 7 && name.starts_with("KEYCODE_")) name.remove_prefix(8);
  for (const auto& [k, code] : KEYS)
    if (k == name) return code;
  return std::nullopt;
}

std::array<std::uint8_t, 14> key_message(bool release, std::uint32_t keycode) {
  std::array<std::uint8_t, 14> m{};
  m[0] = 0;
  m[1] = release ? 1 : 0;
  put_be(&m[2], keycode, 4);
  return m;
}

void drain_control_socket(Socket socket, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<ControlSocket> control) {
  std::array<std::uint8_t, DRAIN_CHUNK> buf;
  while (!stop->load()) {
    ssize_t n = ::recv(socket.fd(), buf.data(), buf.size(), 0);
    if (n > 0) continue;
    if (n == 0) {
      if (control) control->peer_closed.store(true);
      break;
    }
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
    if (e == ECONNRESET && control) control->peer_closed.store(true);
    logging::debug(TARGET, "scrcpy control socket read stopped: {}", os_error(e));
    break;
  }
}

std::expected<std::shared_ptr<ControlSocket>, std::string> ScrcpyStreamState::control_for_device(
    std::string_view serial) {
  auto g = inner_->lock();
  if (g.poisoned()) return std::unexpected(std::string("Screen stream state lock failed"));
  if (!g->session) return std::unexpected(std::string("scrcpy control socket is not connected"));
  if (util::trim(g->session->serial) != util::trim(serial))
    return std::unexpected(
        std::string("The screen stream belongs to a different device. Reopen the viewer for the selected device."));
  return g->session->control;
}

std::expected<void, std::string> ScrcpyStreamState::write_control(ControlSocket& socket,
                                                                  std::span<const std::uint8_t> bytes) {
  auto g = socket.lock();
  if (g.poisoned()) return std::unexpected(std::string("scrcpy control socket lock failed"));
  if (socket.peer_closed.load())
    return std::unexpected(std::string("scrcpy control send failed: the server closed the control connection"));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(g->fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("scrcpy control send failed: " + os_error(errno));
    }
    if (n == 0) return std::unexpected(std::string("scrcpy control send failed: failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<Json, std::string> ScrcpyStreamState::send_touch(std::string_view serial, TouchAction action,
                                                               std::int32_t x, std::int32_t y, std::uint16_t width,
                                                               std::uint16_t height, bool dry_run) {
  Json answer{{"action", action.text()}, {"native", true}, {"ok", true}, {"x", x}, {"y", y}};
  if (dry_run) {
    answer["dry_run"] = true;
    return answer;
  }
  auto control = control_for_device(serial);
  if (!control) return std::unexpected(control.error());
  auto message = action.message(x, y, width, height);
  auto r = adb::native_screen_input(action.hold(), [&] { return write_control(**control, message); });
  if (!r) return std::unexpected(r.error());
  return answer;
}

std::expected<Json, std::string> ScrcpyStreamState::send_key(std::string_view serial, std::string_view key,
                                                             bool dry_run) {
  auto code = keycode_for(key);
  if (!code) return std::unexpected("Unsupported keycode for scrcpy control: " + std::string(key));
  Json answer{{"keycode", key}, {"native", true}, {"ok", true}};
  if (dry_run) {
    answer["dry_run"] = true;
    return answer;
  }
  auto control = control_for_device(serial);
  if (!control) return std::unexpected(control.error());
  auto press = key_message(false, *code);
  auto release = key_message(true, *code);
  auto r = adb::native_screen_input(
      std::nullopt, [&] { return write_control(**control, press); }, [&] { return write_control(**control, release); });
  if (!r) return std::unexpected(r.error());
  return answer;
}

}  // namespace scrcpy
