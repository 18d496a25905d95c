/*
 * Runs the program's single window: a GTK main loop around a web view whose pages come from the
 * app scheme. A command call from the page arrives as a script message, is checked, runs on the
 * main thread or on the pool, and is answered on the main thread. In the other direction, events
 * are queued under a mutex and flushed to the page as scripts. Window and dialog work requested
 * through the application handle is posted to the main loop, in order. All of this shares one
 * process-wide state, which the shell's registration calls fill before run() builds the window and
 * enters the loop.
 */
#include "shell/shell.hpp"

#include <fmt/format.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application_context.hpp"
#include "logging.hpp"
#include "shell/bridge.hpp"
#include "shell/channels.hpp"
#include "shell/pool.hpp"
#include "shell/single_instance.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace shell {
namespace {

constexpr std::string_view LOG_TARGET = "app_lib::shell";
// Events are handed to the page in scripts of about this size.
constexpr std::size_t EVENT_SCRIPT_BYTES = 512 * 1024;
// A command call from the page larger than this is refused unread.
constexpr std::size_t MAX_CALL_BYTES = 320u * 1024u * 1024u;

namespace ctx = application_context;

class Handle;

// Process-wide shell state, touched on the main thread except where a mutex says otherwise.
// Never destroyed: worker threads may still post after the loop ended.
struct State {
  // Set first thing in run(); on_main() compares against it.
  std::thread::id main_thread;
  std::shared_ptr<const ctx::AppContext> context;
  // Pool jobs keep references to entries of this table, so it must not change once the page can
  // make calls.
  host::CommandTable commands;
  host::WindowEventHandler on_window;
  host::SetupFn setup;
  // Also decides whether run() takes the single-instance guard: without a callback, second starts
  // are not detected.
  std::function<void(const host::AppHandlePtr&)> on_second_start;
  std::shared_ptr<Handle> app;

  std::filesystem::path data_dir, log_dir, resource_dir;

  // Both become null in on_destroy(), so work posted earlier has to check them when it finally
  // runs.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // True only around gtk_main(), so that gtk_main_quit() is not called without a loop to end.
  bool loop_running = false;
  int exit_code = 0;

  // Guards the two fields below, since events may be emitted from pool threads.
  std::mutex events_mutex;
  std::vector<std::string> pending_events;  // "[name,payload]" each
  // True from the first queued event until flush_events() takes the batch, which keeps at most one
  // flush waiting in the main loop.
  bool flush_scheduled = false;
  std::atomic<std::uint64_t> next_listener{1};
};

State& state() {
  static State* s = new State;
  return *s;
}

// Before run() the stored id is the default one, which equals no running thread's id, so the
// answer is false.
bool on_main() { return std::this_thread::get_id() == state().main_thread; }

// Runs `f` on the main loop, after whatever was posted before it.
void post(std::function<void()> f) {
  // GLib carries only a pointer, so the function lives on the heap and the destroy notification
  // below deletes it after its single run. Calling this on the main thread also defers the work;
  // it does not run inline.
  auto* p = new std::function<void()>(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// Follows the link to the running binary. On failure the path is empty, and run() then ends up
// with the relative folder "resources".
std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

// ---- events -----------------------------------------------------------------------------

void flush_events() {
  // Takes the whole batch and clears the flag under one lock. An event queued after that sees the
  // flag false and posts a new flush; clearing it outside the lock could leave an event waiting
  // with no flush to come.
  std::vector<std::string> items;
  {
    std::lock_guard<std::mutex> l(state().events_mutex);
    items.swap(state().pending_events);
    state().flush_scheduled = false;
  }
  // With the window gone the batch is dropped.
  if (!state().view) return;
  std::string script;
  // Closes the array and call opened in the loop below. Two events become one script ending in
  // _dispatch([["a",1],["b",2]]); and the && before it makes the script do nothing on a page
  // without the bridge.
  auto send = [&] {
    if (script.empty()) return;
    script += "]);";
    webkit_web_view_evaluate_javascript(state().view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    script.clear();
  };
  for (const auto& item : items) {
    if (script.empty())
      script = "window.__MAVRIKON__&&window.__MAVRIKON__._dispatch([";
    else
      script += ",";
    script += item;
    // Checked after appending, so a script exceeds the limit by at most its last item, and one
    // huge event still goes out whole.
    if (script.size() >= EVENT_SCRIPT_BYTES) send();
  }
  send();
}

// ---- dialogs (main thread) ------------------------------------------------------------

GtkWindow* dialog_parent() {
  // A hidden window is not used as parent; the dialog then stands alone, and show_message() makes
  // it non-modal.
  auto* w = state().window;
  return w && gtk_widget_get_visible(w) ? GTK_WINDOW(w) : nullptr;
}

// Connects a callback of any type to a dialog's response. The handler must be a plain C function,
// so the callback travels as signal data, owned by the connection and deleted with it. The
// callback runs before the dialog is destroyed, which lets show_chooser() still read the
// selection; it must not keep the widget.
template <class F>
void on_response(GtkWidget* dialog, F callback) {
  auto* cb = new F(std::move(callback));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto& f = *static_cast<F*>(data);
        f(GTK_WIDGET(d), response);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      cb, [](gpointer data, GClosure*) { delete static_cast<F*>(data); }, GConnectFlags(0));
}

void show_message(host::MessageKind kind, const std::string& title, const std::string& text,
                  std::function<void()> on_closed) {
  GtkMessageType type = kind == host::MessageKind::Error     ? GTK_MESSAGE_ERROR
                        : kind == host::MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                             : GTK_MESSAGE_INFO;
  GtkWindow* parent = dialog_parent();
  // The text goes in as an argument to "%s", so a percent sign in it is shown as it is and not
  // read as a format.
  GtkWidget* d = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags(0), type, GTK_BUTTONS_OK,
                                        "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  // Screen readers announce the dialog by its title rather than by its kind.
  atk_object_set_name(gtk_widget_get_accessible(d), title.c_str());
  on_response(d, [cb = std::move(on_closed)](GtkWidget*, gint) mutable {
    // Emptying the callback before calling it ensures that it runs at most once.
    if (cb) std::exchange(cb, nullptr)();
  });
  gtk_window_present(GTK_WINDOW(d));
}

enum class Chooser { Open, Save, Folder };

// Shows a file or folder dialog and hands the result to the callback on the main thread. A
// response other than accept, including closing the dialog, passes on a default-constructed
// choice.
void show_chooser(Chooser kind, const host::FileDialog& options, std::function<void(host::Choice)> on_chosen) {
  GtkFileChooserAction action = kind == Chooser::Save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : kind == Chooser::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = kind == Chooser::Save ? "_Save" : kind == Chooser::Folder ? "_Select" : "_Open";
  GtkWidget* d = gtk_file_chooser_dialog_new(options.title.c_str(), dialog_parent(), action, "_Cancel",
                                             GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(d);
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Extensions are expected without a dot: "png" becomes the pattern "*.png".
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (kind == Chooser::Save) {
    // The dialog itself asks before accepting the name of an existing file, so the callback gets
    // the path only after the user agreed.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.proposed_name.empty()) gtk_file_chooser_set_current_name(chooser, options.proposed_name.c_str());
  }
  on_response(d, [cb = std::move(on_chosen)](GtkWidget* w, gint response) mutable {
    host::Choice choice;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(w))) {
        choice = std::filesystem::path(name);
        g_free(name);
      } else {
        // Accepted, but no local file: an empty path, which the commands refuse, instead of
        // reading as a cancel. The dialog's own reason goes to the log.
        char* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(w));
        // A missing URI is passed as empty text, which local_path_of() reports as an error.
        auto local = local_path_of(uri ? uri : "");
        g_free(uri);
        if (!local) logging::warn(LOG_TARGET, "[dialog] {}", local.error());
        choice = local ? *local : std::filesystem::path();
      }
    }
    if (cb) std::exchange(cb, nullptr)(std::move(choice));
  });
  gtk_window_present(GTK_WINDOW(d));
}

// ---- the application handle -------------------------------------------------------------

class Handle : public host::AppHandle {
 public:
  // Both overloads serialise on the calling thread, so the payload need not outlive the call.
  void emit(std::string_view event, const nlohmann::json& payload) override {
    queue_event(event, util::json::dump(payload));
  }
  void emit(std::string_view event, const util::json::Ordered& payload) override {
    queue_event(event, util::json::dump(payload));
  }
  // Builds one "[name,payload]" item. The name is encoded as JSON, so quotes in it are escaped;
  // the payload must already be JSON text, because it is pasted into the script unchanged.
  void queue_event(std::string_view event, const std::string& payload_text) {
    std::string item = "[" + util::json::dump(nlohmann::json(std::string(event))) + "," + payload_text + "]";
    bool schedule = false;
    {
      std::lock_guard<std::mutex> l(state().events_mutex);
      state().pending_events.push_back(std::move(item));
      // The exchange answers the old value: of three events queued before a flush, the first finds
      // false and posts, the other two find true and only join the batch. Posting happens after
      // the lock is released.
      schedule = !std::exchange(state().flush_scheduled, true);
    }
    if (schedule) post(flush_events);
  }
  std::expected<std::filesystem::path, std::string> resource_dir() const override { return state().resource_dir; }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return state().data_dir; }
  std::expected<std::filesystem::path, std::string> app_log_dir() const override { return state().log_dir; }

  // The window methods below can be called from other threads: the GTK call is posted, and the
  // window is checked when it runs because it may have been destroyed in between.
  void show_windows() override {
    post([] {
      if (state().window) gtk_widget_show(state().window);
    });
  }
  void hide_windows() override {
    post([] {
      if (state().window) gtk_widget_hide(state().window);
    });
  }
  void focus_main_window() override {
    post([] {
      if (state().window) gtk_window_present(GTK_WINDOW(state().window));
    });
  }
  void unminimize_main_window() override {
    post([] {
      if (state().window) gtk_window_deiconify(GTK_WINDOW(state().window));
    });
  }
  // An exit asked for during setup waits in the loop's queue and takes effect once gtk_main()
  // starts, when loop_running is already true. The code is stored first because run() returns it
  // after the loop ends.
  void exit(int code) override {
    post([code] {
      state().exit_code = code;
      if (state().loop_running) gtk_main_quit();
    });
  }

  // Not posted: the channel registry has its own lock, so a pool thread gets its channel directly.
  std::expected<host::ChannelPtr, std::string> take_channel(const host::Json& value) override {
    return channels::take(value);
  }

  // The dialog methods return at once; their callbacks run later on the main thread. The lambdas
  // are mutable so that the callback can be moved on into the dialog.
  void message_dialog(host::MessageKind kind, std::string title, std::string text,
                      std::function<void()> on_closed) override {
    post([=, cb = std::move(on_closed)]() mutable { show_message(kind, title, text, std::move(cb)); });
  }
  void open_file_dialog(host::FileDialog d, std::function<void(host::Choice)> cb) override {
    post([d = std::move(d), cb = std::move(cb)]() mutable { show_chooser(Chooser::Open, d, std::move(cb)); });
  }
  void save_file_dialog(host::FileDialog d, std::function<void(host::Choice)> cb) override {
    post([d = std::move(d), cb = std::move(cb)]() mutable { show_chooser(Chooser::Save, d, std::move(cb)); });
  }
  void pick_folder_dialog(std::string title, std::function<void(host::Choice)> cb) override {
    post([t = std::move(title), cb = std::move(cb)]() mutable {
      show_chooser(Chooser::Folder, host::FileDialog{t, {}, ""}, std::move(cb));
    });
  }
  bool on_main_thread() const override { return on_main(); }
};

// ---- pages from the app scheme ----------------------------------------------------------

void finish_with(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status,
                 const std::string& content_type, const std::optional<std::string>& policy) {
  // Consumes the caller's reference to the stream: the response holds its own, and both local
  // references are dropped at the end. A length of -1 means that the size is not known in advance.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Keeps the web view from storing the answer, be it a page or a channel's stream.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Serves two kinds of address on the app scheme: paths under the channel prefix open a pipe whose
// read end becomes the body, and the rest is answered from the application context.
void on_app_request(WebKitURISchemeRequest* request, gpointer) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (path.starts_with(channels::PATH_PREFIX)) {
    auto fd = channels::open(path.substr(channels::PATH_PREFIX.size()));
    // The id was malformed or still waiting to be taken, or the pipe could not be made. The
    // request fails, so the page's fetch rejects instead of getting an empty body.
    if (!fd) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "channel refused");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    // TRUE gives the descriptor to the stream, which closes it when the web view is done; the
    // channel's writer then sees that its reader has gone.
    finish_with(request, g_unix_input_stream_new(*fd, TRUE), -1, 200, "application/octet-stream", std::nullopt);
    return;
  }
  auto r = ctx::serve_page_request(*state().context, webkit_uri_scheme_request_get_uri(request));
  auto size = static_cast<gint64>(r.body.size());
  // Copies the body, since the web view reads the stream after this function has returned and r is
  // gone.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish_with(request, stream, size, r.status, r.content_type, r.security_policy);
}

// ---- command calls --------------------------------------------------------------------

std::string origin_of(const char* uri) {
  std::string_view u = uri ? uri : "";
  auto scheme_end = u.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto host_end = u.find('/', scheme_end + 3);
  return std::string(u.substr(0, host_end));
}

// Holds one reference to each object, but copies do not count them. Whichever copy is used,
// deliver() must be called exactly once per call from the page.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};

// Must run on the main thread. Answers the page and then releases both references, so the reply
// must not be used again. A success reaches the script as a string holding the answer's text.
void deliver(PendingReply p, const host::Answer& a) {
  if (a) {
    JSCValue* v = jsc_value_new_string(p.js, a->text.c_str());
    webkit_script_message_reply_return_value(p.reply, v);
    g_object_unref(v);
  } else {
    webkit_script_message_reply_return_error_message(p.reply, a.error().c_str());
  }
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(p.js);
}

// Turns an exception into a failed answer. It must not escape: pool jobs may not throw, and on the
// main thread it would unwind through GLib's C code. Failures on the pool get their wording from
// background_failure().
host::Answer run_handler(const host::Command& command, const host::Json& args, bool on_pool) {
  try {
    return command.handler(state().app, args);
  } catch (const std::exception& e) {
    return host::fail(on_pool ? host::background_failure(e.what()) : std::string(e.what()));
  } catch (...) {
    return host::fail(on_pool ? host::background_failure("unknown error") : std::string("unknown error"));
  }
}

// Shell operations the page API offers itself; other permitted ones are unknown here.
host::Answer shell_operation(std::string_view name, const host::Json& args) {
  // Only a fresh number is handed out, starting at 1. The shell keeps no list of listeners, since
  // every event is sent to the page, and so unlistening has nothing to undo.
  if (name == "event:listen") return host::answer(util::json::Json(state().next_listener.fetch_add(1)));
  if (name == "event:unlisten") return host::JsonText{"null"};
  if (name == "resources:close") {
    // The rid is a channel id here. A missing rid or an unknown channel is still answered with
    // null.
    if (auto rid = util::json::get_string(args, "rid")) channels::close_id(*rid);
    return host::JsonText{"null"};
  }
  return host::fail("Unknown operation " + std::string(name));
}

// Checks a command call step by step and answers it. Each path must end in one deliver(), now or
// from the pool; returning TRUE tells WebKit that the reply is taken care of, even if it comes
// later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  // The extra references keep the reply and its script context alive after this handler returns,
  // which a pool command needs.
  PendingReply p{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  if (!jsc_value_is_string(message)) {
    deliver(p, host::fail("malformed command call"));
    return TRUE;
  }
  char* raw = jsc_value_to_string(message);
  std::string_view text = raw ? raw : "";
  if (text.size() > MAX_CALL_BYTES) {
    g_free(raw);
    deliver(p, host::fail("command call too large"));
    return TRUE;
  }
  // The text points into raw, so raw is freed only after parsing.
  auto call = util::json::parse(text);
  g_free(raw);
  // The object test has to come first, because indexing another kind of JSON value throws. A
  // missing "cmd" is inserted as null and so fails the string test.
  if (!call || !call->is_object() || !(*call)["cmd"].is_string()) {
    deliver(p, host::fail("malformed command call"));
    return TRUE;
  }
  std::string name = (*call)["cmd"].get<std::string>();
  // Missing or null arguments count as an empty object, so a command without parameters can be
  // called by name alone.
  host::Json args = call->contains("args") ? (*call)["args"] : host::Json::object();
  if (args.is_null()) args = host::Json::object();

  const auto& context = *state().context;
  // The origin is taken from the view's current address, not from the message, so a page cannot
  // state its own. Without a view or address it is empty.
  std::string origin = origin_of(state().view ? webkit_web_view_get_uri(state().view) : nullptr);
  // Permission is checked before the table is searched, so a name that is not permitted gets its
  // refusal whether or not such a command exists.
  if (!ctx::is_command_permitted(context, name, context.window.label, context.window.label, origin)) {
    deliver(p, host::fail(ctx::refusal(name)));
    return TRUE;
  }
  // Handlers are promised an object.
  if (!args.is_object()) {
    deliver(p, host::fail("malformed command call"));
    return TRUE;
  }
  // The table comes first: a registered command wins over a shell operation of the same name. Only
  // unregistered names with a colon reach shell_operation().
  auto it = state().commands.find(name);
  if (it == state().commands.end()) {
    bool is_shell_op = name.find(':') != std::string::npos;
    deliver(p, is_shell_op ? shell_operation(name, args) : host::fail("Command " + name + " not found"));
    return TRUE;
  }
  const host::Command& command = it->second;
  // Runs inside the message handler, so the window does not react until the command returns.
  if (command.runs == host::Runs::MainThread) {
    deliver(p, run_handler(command, args, false));
    return TRUE;
  }
  // Captures the command by reference, which relies on the table staying as it is. The answer is
  // held by a shared pointer so that the copyable function given to post() need not copy its text,
  // and it goes back to the main thread because deliver() uses WebKit objects.
  pool::submit([p, &command, args = std::move(args)]() mutable {
    auto answer = std::make_shared<host::Answer>(run_handler(command, args, true));
    post([p, answer] { deliver(p, *answer); });
  });
  return TRUE;
}

// A channel reader's "{id} {bytes}": no answer is sent, so nothing queues behind the stream.
void on_channel_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* message = webkit_javascript_result_get_js_value(result);  // this API's only form
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!message || !jsc_value_is_string(message)) return;
  char* raw = jsc_value_to_string(message);
  std::string text = raw ? raw : "";
  g_free(raw);
  auto space = text.find(' ');
  // The space's position equals the id's length, so this refuses ids over 64 characters before the
  // number is read.
  if (space == std::string::npos || space > channels::MAX_ID) return;
  std::uint64_t consumed = 0;
  auto digits = std::string_view(text).substr(space + 1);
  // The number must fill the rest of the text: "abc 1048576" acknowledges 1048576 bytes for abc,
  // while "abc ", "abc 12x", a negative number or one beyond 64 bits is ignored.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), consumed);
  if (ec != std::errc() || end != digits.data() + digits.size()) return;
  channels::acknowledge(std::string_view(text).substr(0, space), consumed);
}

// ---- window -------------------------------------------------------------------------

bool close_requested() {
  // True means that the handler wants the window kept open. Without a handler, closing goes ahead.
  if (!state().on_window) return false;
  return state().on_window(state().app, host::WindowEvent::CloseRequested);
}

// TRUE stops GTK from destroying the window, and FALSE lets it go on to on_destroy().
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) { return close_requested() ? TRUE : FALSE; }

// Handles a close asked for by the page's script. WebKit only reports the wish, so the window is
// destroyed here, after the same question as for the title bar's button.
void on_view_close(WebKitWebView*, gpointer) {
  if (!close_requested() && state().window) gtk_widget_destroy(state().window);
}

// The pointers are cleared before anything else, so the window handler and later posted work do
// not reach destroyed widgets. The quit is skipped when run() itself destroys the window after the
// loop.
void on_destroy(GtkWidget*, gpointer) {
  state().window = nullptr;
  state().view = nullptr;
  channels::forget_untaken();
  if (state().on_window) state().on_window(state().app, host::WindowEvent::Destroyed);
  if (state().loop_running) gtk_main_quit();
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // A new page cannot take the channels the old one opened.
  if (event == WEBKIT_LOAD_STARTED) channels::forget_untaken();
}

// The window shows the program's own pages only: a dropped file, a followed link or a
// script must not replace the page (the bridge would go with it) or open another window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    logging::warn(LOG_TARGET, "refused to open a new window");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // FALSE leaves the decision to WebKit's default, as for response decisions and the program's own
  // pages; TRUE means that it was settled here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (ctx::is_own_page(uri ? uri : "")) return FALSE;
  // The address is cut to 200 characters to keep the log line short.
  logging::warn(LOG_TARGET, "refused to leave the program's pages for {}", util::first_chars(uri ? uri : "", 200));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Hands the automation session the existing view, since the program has just one window.
WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer) { return state().view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  const auto& id = state().context->identity;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, id.product_name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(id.version.major),
                                      static_cast<guint64>(id.version.minor), static_cast<guint64>(id.version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), nullptr);
}

// Builds the web context, the bridge, the view and the window around it, then starts loading.
// Scheme, handlers and script are set up before the load because the start page itself is served
// through them. GTK must be initialised, and the state's context and folders set.
void create_window() {
  auto& s = state();
  const auto& layout = s.context->window;

  // Both folders lie in the data folder, which run() has tried to make private by now.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (s.data_dir / "webview").c_str(), "base-cache-directory",
      (s.data_dir / "webview-cache").c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference. The unrefs further down follow the same pattern: each
  // object is released once its user holds it.
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(web, std::string(ctx::SCHEME).c_str(), on_app_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(ctx::SCHEME).c_str());
  bool automation = host::test_automation();
  if (automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string handler(bridge::HANDLER);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  // The signal's detail after "::" is the handler's name, so command calls and channel reports
  // arrive at separate functions.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), nullptr);
  std::string flow(bridge::CHANNEL_HANDLER);
  webkit_user_content_manager_register_script_message_handler(content, flow.c_str());
  g_signal_connect(content, ("script-message-received::" + flow).c_str(), G_CALLBACK(on_channel_message), nullptr);
  std::string api(bridge::script());
  // The bridge goes into the program's own pages only.
  std::string own_pages = std::string(ctx::ORIGIN) + "/*";
  // The list ends with a null pointer. Together with the top-frame setting, it keeps the bridge
  // out of embedded frames and other origins, and the script is in place before the page's own
  // scripts run.
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(api.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, layout.developer_tools ? TRUE : FALSE);
  webkit_settings_set_enable_javascript(settings, layout.scripts_enabled ? TRUE : FALSE);

  // Built through g_object_new because the context, the content manager and the automation flag
  // can be given only at construction.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), layout.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), layout.width, layout.height);
  // The hint flag below names the minimum size only, so the zeroed remaining fields are ignored.
  GdkGeometry geometry{};
  geometry.min_width = layout.min_width;
  geometry.min_height = layout.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), layout.centred ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_resizable(GTK_WINDOW(window), layout.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), layout.decorations ? TRUE : FALSE);
  // The icon's pixels live as long as the process; the pixbuf only points at them.
  GBytes* icon_bytes = g_bytes_new_static(s.context->window_icon.data(), s.context->window_icon.size());
  // Describes 32 by 32 pixels of four bytes, RGB plus alpha. A row takes 32 * 4 = 128 bytes, so
  // the icon data must hold 32 * 128 = 4096 bytes.
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(icon_bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  g_bytes_unref(icon_bytes);
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);
  // The window now owns the view and destroys it along with itself, which is why on_destroy()
  // clears both pointers.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

  // Stored before loading starts, since the message handler reads the view's address from the
  // state.
  s.window = window;
  s.view = view;
  std::string start = std::string(ctx::ORIGIN) + "/" + layout.start_page;
  webkit_web_view_load_uri(view, start.c_str());
  if (layout.visible) gtk_widget_show_all(window);
}

// ---- the shell ------------------------------------------------------------------------

std::filesystem::path guard_dir(const std::string& identifier) {
  // Prefers the user's runtime folder. If the variable is unset, empty or names no directory, the
  // data folder serves instead, so data_dir must be set before this call.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (runtime && *runtime && std::filesystem::is_directory(runtime, ec))
    return std::filesystem::path(runtime) / identifier;
  return state().data_dir;
}

// The registration methods only store what they are given in the shared state. They have to be
// called before run(), which reads the guard callback and the setup function once.
class GtkShell : public host::Shell {
 public:
  void single_instance(std::function<void(const host::AppHandlePtr&)> cb) override {
    state().on_second_start = std::move(cb);
  }
  void commands(host::CommandTable table) override { state().commands = std::move(table); }
  void setup(host::SetupFn fn) override { state().setup = std::move(fn); }
  void window_events(host::WindowEventHandler handler) override { state().on_window = std::move(handler); }

  // Prepares paths and folders, settles which instance runs, opens the window, runs setup and then
  // the loop. SIGPIPE is ignored so that writing to a channel whose reader has gone fails with
  // EPIPE and does not end the process. The result is the exit code, 0 for a second start, or an
  // error when the display or setup fails.
  std::expected<int, std::string> run(std::shared_ptr<const ctx::AppContext> context) override {
    auto& s = state();
    s.main_thread = std::this_thread::get_id();
    s.context = std::move(context);
    s.app = std::make_shared<Handle>();
    ::signal(SIGPIPE, SIG_IGN);
    const auto& id = s.context->identity.identifier;
    s.data_dir = std::filesystem::path(g_get_user_data_dir()) / id;
    // The log goes where the database goes: a data folder named in QUARNIX_DATA_DIR (taken as
    // written, as the start-up takes it) holds it too. An empty name is refused at start-up,
    // and that refusal is logged in the default folder.
    const char* named = std::getenv("QUARNIX_DATA_DIR");
    // With QUARNIX_DATA_DIR=/srv/q the logs go to /srv/q/logs; data_dir, and with it the web
    // view's storage, stays where it was.
    s.log_dir = (named && *named ? std::filesystem::path(named) : s.data_dir) / "logs";
    s.resource_dir = executable_dir() / "resources";
    // Everything this process and the web view's helper processes write is the user's
    // alone, and the data folder is private before the web view first writes into it.
    ::umask(077);
    // The empty entry stands for the data folder itself, made first because the other two lie
    // inside it. A failure is printed and start-up continues.
    for (const char* sub : {"", "webview", "webview-cache"}) {
      auto dir = *sub ? s.data_dir / sub : s.data_dir;
      if (auto r = util::fs::create_private_dir(dir); !r)
        std::fprintf(stderr, "data folder not private: %s\n", r.error().c_str());
    }

    // Comes before GTK is initialised, so a second start ends without touching the display.
    if (s.on_second_start) {
      auto outcome = single_instance::acquire(guard_dir(id));
      if (!outcome) {
        // Nothing is logged yet at this point; running unguarded beats not running.
        std::fprintf(stderr, "single-instance guard unavailable: %s\n", outcome.error().c_str());
      } else if (outcome->role == single_instance::Role::Second) {
        return 0;
      } else {
        // Watches the guard's socket from the main loop, so the callback runs on the main thread
        // once gtk_main() has started. G_SOURCE_CONTINUE keeps the watch for further starts.
        g_unix_fd_add(
            outcome->guard.listen_fd, G_IO_IN,
            [](gint listen_fd, GIOCondition, gpointer) -> gboolean {
              if (single_instance::serve_one(listen_fd) && state().on_second_start)
                state().on_second_start(state().app);
              return G_SOURCE_CONTINUE;
            },
            nullptr);
      }
    }

    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
    create_window();
    // Setup runs when the window exists but the loop does not yet: what it posts, such as events
    // or dialogs, waits until gtk_main(). An error from it ends run() without entering the loop.
    if (s.setup) {
      if (auto r = s.setup(s.app); !r) return std::unexpected(r.error());
    }
    // Must be set before gtk_main(), because an exit() already posted runs in its first rounds and
    // quits only if this is true.
    s.loop_running = true;
    gtk_main();
    s.loop_running = false;
    // After exit() the window still exists, and destroying it here gives the window handler its
    // Destroyed event. If closing the window ended the loop, the pointer is already null.
    if (s.window) gtk_widget_destroy(s.window);
    return s.exit_code;
  }
};

}  // namespace

std::expected<std::filesystem::path, std::string> local_path_of(const std::string& uri) {
  if (uri.empty()) return std::unexpected(std::string("The dialog answered no location"));
  char* host_name = nullptr;
  GError* error = nullptr;
  char* name = g_filename_from_uri(uri.c_str(), &host_name, &error);
  std::expected<std::filesystem::path, std::string> out;
  if (!name) {
    out = std::unexpected(std::string(error && error->message ? error->message : "The location is not a local file"));
  } else if (host_name && std::string_view(host_name) != "localhost") {
    out = std::unexpected(fmt::format("The URI \u201c{}\u201d names a file on another host", uri));
  } else {
    out = std::filesystem::path(name);
  }
  // g_free() accepts null but g_error_free() does not, hence the one check.
  if (error) g_error_free(error);
  g_free(host_name);
  g_free(name);
  return out;
}

std::unique_ptr<host::Shell> create() { return std::make_unique<GtkShell>(); }

}  // namespace shell
