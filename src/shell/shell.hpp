#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1: the one window with its web view, pages
// from the app scheme out of the embedded assets, command calls with answers, the ordered
// event stream, per-call channels, native dialogs, the single-instance guard and the
// application's folders. The only code of the program that sees GTK or WebKit.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "host.hpp"

namespace shell {

std::unique_ptr<host::Shell> create();

// A file dialog's answer given as a URI (when it has no local file name): the path when the
// URI names a file on this machine (no host, or "localhost"), else why it is not one.
std::expected<std::filesystem::path, std::string> local_path_of(const std::string& uri);

}  // namespace shell
