// The permission manifests and the window's capability, and the table resolved from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "app_permissions.hpp"
#include "application_context.hpp"

namespace ap = app_permissions;
namespace ac = application_context;

namespace {

// Built once and shared by the tests below, which compare it with a table they resolve themselves
// from the same manifests.
const ac::AppContext& context() {
  static const ac::AppContext c = ac::build_app_context(ac::embedded_assets());
  return c;
}

// Finds a manifest by its exact owner name. It gives nullptr when there is none, so callers assert
// the result before using it.
const ap::Manifest* manifest(std::string_view owner) {
  for (const auto& m : ap::manifests())
    if (m.owner == owner) return &m;
  return nullptr;
}

}  // namespace

TEST(PermissionManifests, ThirteenOwnersAndOneCapability) {
  std::vector<std::string> owners;
  for (const auto& m : ap::manifests()) owners.push_back(m.owner);
  // The vectors are compared element by element, so the order of the manifests is fixed here as
  // well as their names.
  EXPECT_EQ(owners, (std::vector<std::string>{"mavrikon", "core", "core:app", "core:event", "core:image", "core:menu",
                                               "core:path", "core:resources", "core:tray", "core:webview",
                                               "core:window", "dialog", "log"}));
  // The program's one permission: no default set, an empty deny list.
  const auto* own = manifest("mavrikon");
  ASSERT_TRUE(own);
  ASSERT_EQ(own->permissions.size(), 1u);
  EXPECT_EQ(own->permissions[0].identifier, "allow-all-commands");
  EXPECT_TRUE(own->permissions[0].deny.empty());
  EXPECT_TRUE(own->sets.empty());
  // Every core area: one allow and one deny permission per operation, and a default set.
  for (const auto& m : ap::manifests()) {
    // The colon matters: the plain "core" owner is skipped, as only the areas below it follow the
    // pattern of paired permissions.
    if (!m.owner.starts_with("core:")) continue;
    // The prefixes are cut off, 6 characters for "allow-" and 5 for "deny-", so that equal sets
    // mean each operation has both its forms.
    std::set<std::string> allows, denies;
    for (const auto& p : m.permissions) {
      if (p.identifier.starts_with("allow-")) allows.insert(p.identifier.substr(6));
      if (p.identifier.starts_with("deny-")) denies.insert(p.identifier.substr(5));
    }
    EXPECT_EQ(allows, denies) << m.owner;
    // Sets swallow duplicates and the loop ignores other prefixes, so the count catches both. An
    // area with three operations must hold exactly six permissions.
    EXPECT_EQ(allows.size() * 2, m.permissions.size()) << m.owner;
    ASSERT_EQ(m.sets.size(), 1u) << m.owner;
    EXPECT_EQ(m.sets[0].identifier, "default") << m.owner;
  }
  const auto& caps = ap::capabilities();
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(caps[0].local);
  EXPECT_EQ(caps[0].permissions, (std::vector<std::string>{"mavrikon:allow-all-commands", "core:default",
                                                            "dialog:default", "log:default"}));
}

TEST(PermissionManifests, ResolvedTableIsTheCommandsThenTheShellOperations) {
  auto r = ap::resolve(ap::manifests(), ap::capabilities());
  EXPECT_TRUE(r.unknown_references.empty()) << ::testing::PrintToString(r.unknown_references);
  EXPECT_TRUE(r.denied.empty());
  // The checks below step 48 names into this list, so a wrong size has to end the test before they
  // run.
  ASSERT_EQ(r.names.size(), 140u);
  EXPECT_EQ(r.allowed.size(), 140u);
  const auto commands = ap::program_commands(ap::manifests());
  ASSERT_EQ(commands.size(), 48u);
  // The program's commands must come first and in manifest order, as the rest of this test treats
  // everything after the first 48 names as shell operations.
  EXPECT_TRUE(std::equal(commands.begin(), commands.end(), r.names.begin()));
  EXPECT_EQ(commands.front(), "get_app_info");
  EXPECT_EQ(commands[16], "prepare_support_report");
  EXPECT_EQ(commands.back(), "patch_automation");
  // The 92 shell operations by area, as the window may use them.
  std::map<std::string, int> by_area;
  for (auto it = r.names.begin() + 48; it != r.names.end(); ++it) {
    // Without a colon the cut below would take the whole name as its area, so such a name ends the
    // test at once.
    ASSERT_NE(it->find(':'), std::string::npos) << *it;
    // The area is the text before the first colon: "window:inner_size" counts towards "window".
    // The expected counts add up to 92.
    ++by_area[it->substr(0, it->find(':'))];
  }
  EXPECT_EQ(by_area, (std::map<std::string, int>{{"app", 7}, {"event", 4}, {"image", 5}, {"menu", 22}, {"path", 8},
                                                 {"resources", 1}, {"tray", 11}, {"webview", 4}, {"window", 26},
                                                 {"dialog", 3}, {"log", 1}}));
  for (const auto& [name, grant] : r.allowed) {
    // Each grant is tied to the main window and to local pages, with no webview named separately.
    EXPECT_TRUE(grant.local) << name;
    EXPECT_EQ(grant.windows, std::vector<std::string>{"main"}) << name;
    EXPECT_TRUE(grant.webviews.empty()) << name;
  }

  // The context carries exactly this table.
  const auto& c = context();
  EXPECT_EQ(c.program_commands, commands);
  EXPECT_EQ(c.shell_operations, std::vector<std::string>(r.names.begin() + 48, r.names.end()));
  EXPECT_EQ(c.permitted.size(), 140u);
  EXPECT_TRUE(c.denied.empty());
  // Window changes exist as permissions but are granted to no page.
  const auto* window = manifest("core:window");
  ASSERT_TRUE(window);
  // Looks only at whether the manifest defines the permission, which says nothing about whether a
  // capability grants it.
  auto has = [&](std::string_view id) {
    return std::any_of(window->permissions.begin(), window->permissions.end(),
                       [&](const ap::Permission& p) { return p.identifier == id; });
  };
  for (const char* op : {"close", "destroy", "hide", "set-size", "set-title", "create"}) {
    EXPECT_TRUE(has(std::string("allow-") + op)) << op;
    EXPECT_FALSE(ac::is_command_permitted(c, std::string("window:") + op, "main", "main", ac::ORIGIN)) << op;
  }
  EXPECT_FALSE(ac::is_command_permitted(c, "window:close", "main", "main", ac::ORIGIN));
  EXPECT_TRUE(ac::is_command_permitted(c, "window:inner_size", "main", "main", ac::ORIGIN));
  EXPECT_TRUE(ac::is_command_permitted(c, "dialog:message", "main", "main", ac::ORIGIN));
  EXPECT_FALSE(ac::is_command_permitted(c, "dialog:ask", "main", "main", ac::ORIGIN));
}

TEST(PermissionManifests, ResolutionExpandsSetsOnceAndDenialsWin) {
  // In "area", names gain the prefix "area:", so x resolves to "area:x", while "prog" has an empty
  // prefix and its names stay bare. A set may name a permission of its own manifest without the
  // owner. The "loop" set contains itself, so resolving must remember the sets it has visited or
  // it would never end.
  std::vector<ap::Manifest> ms = {
      {"prog", "", {{"allow-a", {"a", "b"}, {}}}, {}},
      {"area", "area:", {{"allow-x", {"x"}, {}}, {"deny-x", {}, {"x"}}, {"allow-y", {"y"}, {}}},
       {{"default", {"allow-x", "allow-y", "allow-y"}}, {"loop", {"area:loop", "allow-y"}}}},
      {"top", "", {}, {{"default", {"area:default", "area:default", "area:loop"}}}},
  };
  std::vector<ap::Capability> caps = {{"c", {"main"}, {}, true, {"prog:allow-a", "top:default", "nowhere:allow-q"}}};
  auto r = ap::resolve(ms, caps);
  // The names follow the order of the capability's references: a and b from "prog", then x and y
  // through "top:default". The y permission is reached several times, by repeated entries and by
  // "loop", yet appears once.
  EXPECT_EQ(r.names, (std::vector<std::string>{"a", "b", "area:x", "area:y"}));
  // A reference to an unknown owner is reported and skipped, and the other grants still resolve.
  EXPECT_EQ(r.unknown_references, std::vector<std::string>{"nowhere:allow-q"});

  // A capability that also grants the denial: the name is refused.
  caps[0].permissions.push_back("area:deny-x");
  r = ap::resolve(ms, caps);
  EXPECT_EQ(r.names, (std::vector<std::string>{"a", "b", "area:y"}));
  EXPECT_EQ(r.allowed.count("area:x"), 0u);
  EXPECT_EQ(r.denied.count("area:x"), 1u);
}
