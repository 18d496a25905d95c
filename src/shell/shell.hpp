#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1: the one window with its web view, pages
// from the app scheme out of the embedded assets, command calls with answers, the ordered
// event stream, per-call channels, native dialogs, the single-instance guard and the
// application's folders. The only code of the program that sees GTK or WebKit.
#include <memory>

#include "host.hpp"

namespace shell {

std::unique_ptr<host::Shell> create();

}  // namespace shell
