/*
 * Works out where the program's resources lie on disk. init asks the resource folder and the
 * development roots, and for the configuration file and templates an environment variable first,
 * then stores each find in a write-once cell. Later calls read those cells without a lock; some of
 * them search the development roots afresh when a cell is unset. Those roots exist only while the
 * executable lies inside the recorded source or build tree, whose paths tests can replace under a
 * mutex. resolve_path and where_looked give their full template answers only once init has filled
 * the template cell.
 */
#include "resources.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "logging.hpp"
#include "build_trees.h"

namespace resources {
namespace {

constexpr std::string_view TARGET = "app_lib::resources";

// A path written at most once and then read without locking. Never freed: readers may hold
// the pointer for the rest of the process.
class Cell {
 public:
  // The path is complete before the exchange publishes it, so a reader sees either null or a whole
  // path. A later call loses the exchange, deletes its own copy and returns false; the first value
  // stays.
  bool set(stdfs::path p) {
    auto* fresh = new stdfs::path(std::move(p));
    const stdfs::path* expected = nullptr;
    if (value_.compare_exchange_strong(expected, fresh)) return true;
    delete fresh;
    return false;
  }
  // Hands out a copy, so callers never hold the stored pointer themselves.
  std::optional<stdfs::path> get() const {
    const stdfs::path* p = value_.load();
    if (!p) return std::nullopt;
    return *p;
  }
  // Drops the pointer without deleting the path, after which set can succeed again.
  void forget() { value_.store(nullptr); }

 private:
  std::atomic<const stdfs::path*> value_{nullptr};
};

// RESOURCE_DIR serves where_looked alone; the lookups in init ask the AppHandle for the folder
// again.
Cell OCR_DIR, MODEL_DIR, CONFIG_PATH, TEMPLATE_DIR, RESOURCE_DIR;

// Test overrides; never touched outside tests.
struct Overrides {
  std::mutex mutex;
  stdfs::path exe, source, build;
};
// Built on first use and never destroyed, so it stays usable while other statics are torn down at
// exit.
Overrides& overrides() {
  static auto* o = new Overrides();
  return *o;
}

// A set variable counts, even when empty.
std::optional<stdfs::path> getenv_path(std::string_view name) {
  // A string_view need not end in a null character, which getenv requires, hence the temporary
  // string.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return stdfs::path(v);
}

// canonical fails on a path that does not exist; the path then comes back as given instead of
// throwing.
stdfs::path canonical_or_same(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::canonical(p, ec);
  return ec ? p : c;
}

// Compares whole components, not characters: "/w/app2/bin" is not inside "/w/app", because "app2"
// differs from "app". A folder counts as inside itself.
bool is_inside(const stdfs::path& path, const stdfs::path& folder) {
  // With no components to compare, an empty folder would seem to contain every path; dev_roots
  // passes one when no build tree is known.
  if (folder.empty()) return false;
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

struct Trees {
  stdfs::path exe, source, build;
};

// Each path is the test override if set, else the real or recorded one. The overrides are copied
// out under the lock, which is released before the file system is read.
Trees trees() {
  Trees t;
  {
    std::lock_guard<std::mutex> l(overrides().mutex);
    t = Trees{overrides().exe, overrides().source, overrides().build};
  }
  if (t.exe.empty()) {
    std::error_code ec;
    // On Linux this link leads to the running program. If it can't be read, exe stays empty and
    // dev_roots yields nothing.
    t.exe = stdfs::read_symlink("/proc/self/exe", ec);
    if (ec) t.exe.clear();
  }
#ifdef MAVRIKON_SOURCE_TREE
  if (t.source.empty()) t.source = MAVRIKON_SOURCE_TREE;
#endif
#ifdef MAVRIKON_BUILD_TREE
  if (t.build.empty()) t.build = MAVRIKON_BUILD_TREE;
#endif
  return t;
}

// Resolving links first makes two spellings of one folder compare equal, so it is listed once.
void push_unique(std::vector<stdfs::path>& roots, const stdfs::path& candidate) {
  auto p = conventional_path(canonical_or_same(candidate));
  for (const auto& r : roots) {
    if (r == p) return;
  }
  roots.push_back(std::move(p));
}

std::optional<stdfs::path> from_resource_folder(const host::AppHandle& app, const stdfs::path& relative, Kind kind) {
  auto dir = app.resource_dir();
  if (!dir) return std::nullopt;
  auto p = conventional_path(*dir / relative);
  if (!exists_as(p, kind)) return std::nullopt;
  return p;
}

// The first source of the list that yields a path wins.
template <class... Sources>
std::optional<stdfs::path> first_of(Sources&&... sources) {
  // The comma fold runs left to right and calls no further source once one has answered, so the
  // order of arguments is the order of preference.
  std::optional<stdfs::path> found;
  ((found ? void() : void(found = sources())), ...);
  return found;
}

}  // namespace

// The error_code overloads turn a missing or unreadable path into false instead of an exception.
bool exists_as(const stdfs::path& path, Kind kind) {
  std::error_code ec;
  return kind == Kind::Dir ? stdfs::is_directory(path, ec) : stdfs::is_regular_file(path, ec);
}

stdfs::path conventional_path(stdfs::path path) { return path; }

// With the program at /w/out/app, source /w and build /w/out, the roots are /w/resources, /w and
// /w/out.
std::vector<stdfs::path> dev_roots() {
  Trees t = trees();
  std::vector<stdfs::path> roots;
  if (t.exe.empty() || t.source.empty()) return roots;
  stdfs::path exe = canonical_or_same(t.exe);
  stdfs::path source = canonical_or_same(t.source);
  stdfs::path build = t.build.empty() ? stdfs::path() : canonical_or_same(t.build);
  // Only a program run from the tree it was built from looks there; an installed copy
  // uses its resource folder and the environment alone.
  if (!is_inside(exe, source) && !is_inside(exe, build)) return roots;
  // Roots are added without checking that they exist; dev_existing tests each full path. Earlier
  // roots win, so the resource folder goes ahead of the tree around it.
  push_unique(roots, source / SHELL_PROJECT_DIR);
  push_unique(roots, source);
  if (!build.empty()) push_unique(roots, build);
  return roots;
}

// The path must be relative: joining an absolute one would discard the root.
std::optional<stdfs::path> dev_existing(const stdfs::path& relative, Kind kind) {
  for (const auto& root : dev_roots()) {
    auto p = root / relative;
    if (exists_as(p, kind)) return p;
  }
  return std::nullopt;
}

// A set but empty variable names no file or folder, so it too is warned about, and first_of moves
// on to its next source.
std::optional<stdfs::path> env_existing(std::string_view variable, Kind kind) {
  auto value = getenv_path(variable);
  if (!value) return std::nullopt;
  if (exists_as(*value, kind)) return value;
  logging::warn(TARGET, "{} is set but does not resolve to an existing path: {}", variable, value->string());
  return std::nullopt;
}

void init(const host::AppHandle& app) {
  if (auto dir = app.resource_dir()) RESOURCE_DIR.set(*dir);
  auto ocr = first_of([&] { return from_resource_folder(app, "ocr", Kind::Dir); },
                      [&] { return dev_existing("ocr", Kind::Dir); });
  if (ocr) OCR_DIR.set(*ocr);

  auto model = first_of([&] { return from_resource_folder(app, "model-runtime", Kind::Dir); },
                        [&] { return dev_existing("model-runtime", Kind::Dir); });
  if (model) MODEL_DIR.set(*model);
  // The detector takes MAVRIKON_MODEL_DIR over any folder found here: log the one it uses.
  if (auto chosen = getenv_path("MAVRIKON_MODEL_DIR"); chosen && !chosen->empty())
    logging::info(TARGET, "Detector model dir: {} (MAVRIKON_MODEL_DIR)", chosen->string());
  else if (model)
    logging::info(TARGET, "Detector model dir: {}", model->string());

  // Here the environment comes before the resource folder. A variable naming a missing file costs
  // a warning, not the search.
  auto config = first_of([&] { return env_existing("QUARNIX_CONFIG", Kind::File); },
                         [&] { return from_resource_folder(app, "config.yaml", Kind::File); },
                         [&] { return dev_existing("config.yaml", Kind::File); });
  if (config) {
    CONFIG_PATH.set(*config);
    logging::info(TARGET, "Config resource path: {}", config->string());
  } else {
    logging::warn(TARGET, "Config resource not found; built-in defaults will be used");
  }

  auto templates = first_of([&] { return env_existing("QUARNIX_TEMPLATE_DIR", Kind::Dir); },
                            [&] { return from_resource_folder(app, "templates", Kind::Dir); },
                            [&] { return dev_existing("templates", Kind::Dir); });
  if (templates) {
    TEMPLATE_DIR.set(*templates);
    logging::info(TARGET, "Template resource dir: {}", templates->string());
  } else {
    logging::warn(TARGET, "Template resource dir not found ({}); template automations will wait",
                  where_looked("templates"));
  }
}

// Unlike ocr_dir and config_path, these two do not fall back on the development roots.
std::optional<stdfs::path> model_dir() { return MODEL_DIR.get(); }
std::optional<stdfs::path> template_dir() { return TEMPLATE_DIR.get(); }

stdfs::path config_path() {
  if (auto p = CONFIG_PATH.get()) return *p;
  if (auto p = dev_existing("config.yaml", Kind::File)) return *p;
  return "config.yaml";
}

std::expected<stdfs::path, std::string> app_data_dir(const host::AppHandle& app) {
  if (auto v = getenv_path("QUARNIX_DATA_DIR")) {
    // Empty would mean the working directory.
    if (v->empty()) return std::unexpected(std::string("QUARNIX_DATA_DIR is set but empty; name a folder or unset it"));
    // Existence is not checked, so a folder still to be created is accepted.
    return *v;
  }
  auto dir = app.app_data_dir();
  if (dir) return *dir;
  logging::warn(TARGET, "Could not resolve app data dir: {}", dir.error());
  if (auto p = dev_existing("data", Kind::Dir)) return *p;
  return "data";
}

std::optional<stdfs::path> ocr_dir() {
  if (auto p = OCR_DIR.get()) return p;
  return dev_existing("ocr", Kind::Dir);
}

std::string where_looked(const stdfs::path& path) {
  auto first = path.begin();
  // Only a whole first component counts: "templates/a.png" qualifies, "templates2/a.png" does not.
  bool in_templates = first != path.end() && *first == "templates";
  if (in_templates) {
    if (auto dir = TEMPLATE_DIR.get()) {
      stdfs::path full = *dir;
      for (auto it = std::next(first); it != path.end(); ++it) full /= *it;
      return full.string();
    }
  }
  std::string places;
  // The variable is named without its value, and only for templates, since it overrides no other
  // folder.
  if (in_templates && std::getenv("QUARNIX_TEMPLATE_DIR")) places = "QUARNIX_TEMPLATE_DIR";
  if (auto dir = RESOURCE_DIR.get()) places += (places.empty() ? "" : ", ") + (*dir / path).string();
  for (const auto& root : dev_roots()) places += (places.empty() ? "" : ", ") + (root / path).string();
  if (places.empty())
    return path.string() + (in_templates ? " (no template folder: set QUARNIX_TEMPLATE_DIR or add a templates folder to the resource folder)"
                                         : " (no resource folder)");
  return path.string() + " looked for in " + places;
}

stdfs::path resolve_path(const stdfs::path& path) {
  if (path.is_absolute() || path.empty()) return path;
  // A relative path is never looked up from the working directory.
  if (path == stdfs::path("config.yaml")) {
    auto config = config_path();
    // The last resort of config_path is the relative "config.yaml"; this test turns it into the
    // empty path.
    return config.is_absolute() ? config : stdfs::path();
  }
  auto first = path.begin();
  if (first != path.end() && *first == "templates") {
    if (auto dir = TEMPLATE_DIR.get()) {
      stdfs::path rest;
      for (auto it = std::next(first); it != path.end(); ++it) rest /= *it;
      // Returned without an existence check, so a missing template still has a full path:
      // "templates/a/b.png" becomes a/b.png under the template folder.
      return *dir / rest;
    }
  }
  // Template paths also arrive here while the template folder is unknown. Folders never match, as
  // only files are accepted.
  if (auto p = dev_existing(path, Kind::File)) return *p;
  // Handing the relative path back would have the caller read it from the working directory.
  return {};
}

process::Command tesseract_command() {
  process::Command cmd;
  // Looked up even when QUARNIX_TESSERACT names the program, because the language data below may
  // still come from this folder.
  auto dir = ocr_dir();
  if (auto v = getenv_path("QUARNIX_TESSERACT")) {
    cmd.program = v->string();
  } else if (dir && exists_as(*dir / "tesseract", Kind::File)) {
    cmd.program = (*dir / "tesseract").string();
  } else {
    cmd.program = "tesseract";
  }
  // OpenMP reads this limit, which holds each tesseract process to one thread.
  cmd.env.emplace_back("OMP_THREAD_LIMIT", "1");
  // Without the English data file the option is left out, and tesseract uses its own data
  // location.
  if (dir && exists_as(*dir / "tessdata" / "eng.traineddata", Kind::File)) {
    cmd.args.push_back("--tessdata-dir");
    cmd.args.push_back((*dir / "tessdata").string());
  }
  return cmd;
}

namespace testing {
// The overrides stay in force; only the cells are cleared.
void reset() {
  OCR_DIR.forget();
  MODEL_DIR.forget();
  CONFIG_PATH.forget();
  TEMPLATE_DIR.forget();
  RESOURCE_DIR.forget();
}
void set_executable(stdfs::path exe) {
  std::lock_guard<std::mutex> l(overrides().mutex);
  overrides().exe = std::move(exe);
}
// Both trees change under one lock, so trees() never pairs a new source with an old build.
void set_trees(stdfs::path source, stdfs::path build) {
  std::lock_guard<std::mutex> l(overrides().mutex);
  overrides().source = std::move(source);
  overrides().build = std::move(build);
}
}  // namespace testing

}  // namespace resources
