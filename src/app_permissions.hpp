#pragma once
// What pages may call, as data: the permission manifests of the program, of the shell's
// core areas and of its two plugins, and the capability of the window "main". The table
// the shell checks is resolved from these, so no name is listed twice.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace app_permissions {

// One permission: the operations it allows and denies (names without the manifest's
// command prefix).
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// A named set of permissions: local identifiers ("allow-version") or references to other
// manifests ("core:window:default", "core:app:allow-name").
struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;
};

struct Manifest {
  std::string owner;           // "mavrikon", "core", "core:window", "dialog", "log"
  std::string command_prefix;  // put before every allowed name: "window:", "dialog:", ""
  std::vector<Permission> permissions;
  std::vector<PermissionSet> sets;  // the default set, when there is one, is named "default"
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;   // glob patterns
  std::vector<std::string> webviews;  // glob patterns; empty: the window decides
  bool local = true;                  // pages of the program's own origin only
  std::vector<std::string> permissions;
};

const std::vector<Manifest>& manifests();
const std::vector<Capability>& capabilities();

// One resolved name: where it may be called from.
struct Grant {
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

struct Resolved {
  std::vector<std::string> names;  // in the order the capabilities grant them, each once
  std::map<std::string, Grant, std::less<>> allowed;
  std::map<std::string, Grant, std::less<>> denied;
  std::vector<std::string> unknown_references;  // references that name nothing (a data fault)
};

// Expands every capability's permissions (sets recursively, each once) into names.
Resolved resolve(const std::vector<Manifest>& manifests, const std::vector<Capability>& capabilities);

// The program's own commands: the allow list of "mavrikon:allow-all-commands".
std::vector<std::string> program_commands(const std::vector<Manifest>& manifests);

}  // namespace app_permissions
