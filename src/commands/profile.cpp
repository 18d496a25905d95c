/*
 * Answers the game tool export and external link commands, the first reporting failure through its
 * expected, the second inside its JSON.
 */
#include "commands.hpp"
#include "game_profile/game_profile.hpp"
#include "process.hpp"

namespace commands {

std::expected<Json, std::string> get_game_tool_export(game_profile::ProfileService& profiles) {
  auto exported = profiles.tool_export();
  if (!exported) return std::unexpected(exported.error());
  // An empty optional counts as success and gives both keys as null.
  if (!*exported) return Json{{"export", nullptr}, {"meta", nullptr}};
  // The text travels as one string, never parsed here.
  return Json{{"export", (*exported)->text}, {"meta", (*exported)->meta.to_json()}};
}

Json open_external_url(const std::string& url) {
  auto opened = process::open_url(url);
  if (!opened) return Json{{"error", opened.error()}, {"ok", false}};
  return Json{{"ok", true}, {"url", url}};
}

}  // namespace commands
