#include "process.hpp"

#include <sys/resource.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "util/text.hpp"

extern char** environ;

namespace process {
namespace {

using Clock = std::chrono::steady_clock;

Error os_error(int err) {
  return Error{ErrorKind::Os, fmt::format("{} (os error {})", std::strerror(err), err), err};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends close-on-exec; the child's end is placed on 0/1/2 by the spawn's dup2, which
// clears the flag on the copy only.
struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

std::expected<void, Error> make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  p.read = fds[0];
  p.write = fds[1];
  return {};
}

bool name_matches(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

std::vector<std::string> child_environment(const Command& c) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    bool drop = std::any_of(c.env_remove.begin(), c.env_remove.end(),
                            [&](const std::string& n) { return name_matches(entry, n); }) ||
                std::any_of(c.env.begin(), c.env.end(), [&](const auto& kv) { return name_matches(entry, kv.first); });
    if (!drop) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : c.env) env.push_back(k + "=" + v);
  return env;
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct Attr {
  posix_spawnattr_t a;
  Attr() { posix_spawnattr_init(&a); }
  ~Attr() { posix_spawnattr_destroy(&a); }
};

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// ---- Child ---------------------------------------------------------------------------

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    std::swap(pid_, o.pid_);
    std::swap(reaped_, o.reaped_);
    std::swap(in_, o.in_);
    std::swap(out_, o.out_);
    std::swap(err_, o.err_);
  }
  return *this;
}

Child::~Child() {
  // A child that ended normally leaves its group alone: only an unfinished one is killed.
  if (!reaped_) kill_and_reap();
  close_stdin();
  close_stdout();
  close_stderr();
}

void Child::close_stdin() { close_fd(in_); }
void Child::close_stdout() { close_fd(out_); }
void Child::close_stderr() { close_fd(err_); }

std::expected<std::optional<int>, Error> Child::try_wait() {
  if (pid_ < 0) return std::unexpected(Error{ErrorKind::Other, "no child process", 0});
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return std::optional<int>(status);
    }
    if (r == 0) return std::optional<int>{};
    if (errno == EINTR) continue;
    return std::unexpected(os_error(errno));
  }
}

std::expected<int, Error> Child::wait() {
  if (pid_ < 0) return std::unexpected(Error{ErrorKind::Other, "no child process", 0});
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (errno == EINTR) continue;
    return std::unexpected(os_error(errno));
  }
}

void Child::kill_and_reap() {
  if (pid_ <= 0) return;
  // The group also holds what the child started, such as a grandchild keeping a pipe open.
  ::kill(-pid_, SIGKILL);
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
  reaped_ = true;
}

pid_t Child::release() {
  pid_t p = pid_;
  pid_ = -1;
  reaped_ = true;
  return p;
}

std::expected<Child, Error> spawn(const Command& command, SpawnOptions options) {
  ignore_sigpipe();
  Pipe in, out, err;
  for (auto [mode, pipe] : {std::pair{options.in, &in}, {options.out, &out}, {options.err, &err}}) {
    if (mode == Stdio::Pipe) {
      if (auto r = make_pipe(*pipe); !r) return std::unexpected(r.error());
    }
  }

  FileActions fa;
  auto wire = [&](Stdio mode, int child_end, int target, int null_flags) {
    if (mode == Stdio::Pipe) {
      posix_spawn_file_actions_adddup2(&fa.fa, child_end, target);
    } else if (mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null", null_flags, 0);
    }
  };
  wire(options.in, in.read, 0, O_RDONLY);
  wire(options.out, out.write, 1, O_WRONLY);
  wire(options.err, err.write, 2, O_WRONLY);
  // Whatever a library left open without close-on-exec stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&fa.fa, command.cwd->c_str());

  Attr attr;
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&defaults, s);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr.a, &defaults);
  posix_spawnattr_setsigmask(&attr.a, &mask);
  posix_spawnattr_setpgroup(&attr.a, 0);
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args;
  args.reserve(command.args.size() + 1);
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (command.program.empty()) return std::unexpected(os_error(ENOENT));
  pid_t pid = -1;
  bool search = command.program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, command.program.c_str(), &fa.fa, &attr.a, argv.data(), envp.data())
                  : ::posix_spawn(&pid, command.program.c_str(), &fa.fa, &attr.a, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(os_error(rc));

  Child child;
  child.pid_ = pid;
  if (command.file_size_limit) {
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(*command.file_size_limit);
    if (::prlimit(pid, RLIMIT_FSIZE, &lim, nullptr) != 0) {
      int e = errno;
      child.kill_and_reap();
      return std::unexpected(os_error(e));
    }
  }
  child.in_ = std::exchange(in.write, -1);
  child.out_ = std::exchange(out.read, -1);
  child.err_ = std::exchange(err.read, -1);
  return child;
}

// ---- output_with_timeout ----------------------------------------------------------------

namespace {

Error timed_out(std::chrono::duration<double> limit) {
  return Error{ErrorKind::TimedOut, fmt::format("Command timed out after {:.1f}s", limit.count()), ETIMEDOUT};
}

// One output stream read to its end, at most OUTPUT_CAP + 1 bytes.
struct Reader {
  int fd = -1;
  std::string bytes;
  std::optional<Error> error;
  bool done = false;

  // Reads what is there without blocking; `done` once the stream ended, failed or overflowed
  // (the owner then closes the descriptor, so a child that goes on writing gets EPIPE).
  void pump() {
    char buf[65536];
    for (;;) {
      std::size_t room = OUTPUT_CAP + 1 - bytes.size();
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
      if (n > 0) {
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > OUTPUT_CAP) {
          error = Error{ErrorKind::Other, "Command output exceeded 64 MiB", 0};
          bytes.clear();
          bytes.shrink_to_fit();
          done = true;
          return;
        }
        continue;
      }
      if (n == 0) {
        done = true;
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      error = os_error(errno);
      done = true;
      return;
    }
  }
};

}  // namespace

std::expected<Output, Error> output_with_timeout(const Command& command, const std::optional<std::string>& input,
                                                 std::chrono::duration<double> limit) {
  const auto start = Clock::now();
  const auto span = std::chrono::duration_cast<Clock::duration>(
      std::min(std::max(limit, std::chrono::duration<double>(0)), std::chrono::duration<double>(1e9)));
  const auto deadline = start + span;

  auto spawned = spawn(command, SpawnOptions{input ? Stdio::Pipe : Stdio::Null, Stdio::Pipe, Stdio::Pipe});
  if (!spawned) return std::unexpected(spawned.error());
  Child child = std::move(*spawned);

  set_nonblocking(child.stdout_fd());
  set_nonblocking(child.stderr_fd());
  Reader out{child.stdout_fd()}, err{child.stderr_fd()};

  std::size_t written = 0;
  bool writing = input.has_value();
  std::optional<Error> write_error;
  if (writing) {
    set_nonblocking(child.stdin_fd());
    if (input->empty()) {
      child.close_stdin();
      writing = false;
    }
  }

  // Wakes the poll below the moment the child ends (always close-on-exec); without it the
  // 10 ms polling step alone notices the end.
  int exit_fd = -1;
#ifdef SYS_pidfd_open
  exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
#endif
  struct ExitFd {
    int& fd;
    ~ExitFd() { close_fd(fd); }
  } exit_fd_guard{exit_fd};

  std::optional<int> status;
  for (;;) {
    if (!status) {
      auto polled = child.try_wait();
      if (!polled) {
        child.kill_and_reap();
        return std::unexpected(polled.error());
      }
      status = *polled;
    }
    if (status) {
      bool ok = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
      // A child that failed makes the writer's outcome irrelevant.
      if (!ok && writing) {
        child.close_stdin();
        writing = false;
      }
      if (!writing && out.done && err.done) break;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      child.kill_and_reap();
      return std::unexpected(timed_out(limit));
    }

    pollfd fds[4];
    int n = 0;
    int out_slot = -1, err_slot = -1, in_slot = -1;
    if (!status && exit_fd >= 0) fds[n++] = pollfd{exit_fd, POLLIN, 0};
    if (!out.done) fds[out_slot = n++] = pollfd{out.fd, POLLIN, 0};
    if (!err.done) fds[err_slot = n++] = pollfd{err.fd, POLLIN, 0};
    if (writing) fds[in_slot = n++] = pollfd{child.stdin_fd(), POLLOUT, 0};
    auto wait = std::min<Clock::duration>(std::chrono::milliseconds(10), deadline - now);
    int timeout_ms = static_cast<int>(std::max<long long>(
        1, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    int ready = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      child.kill_and_reap();
      return std::unexpected(os_error(e));
    }
    if (ready == 0) continue;
    if (out_slot >= 0 && fds[out_slot].revents) {
      out.pump();
      if (out.done) child.close_stdout();
    }
    if (err_slot >= 0 && fds[err_slot].revents) {
      err.pump();
      if (err.done) child.close_stderr();
    }
    if (in_slot >= 0 && fds[in_slot].revents) {
      while (written < input->size()) {
        ssize_t w = ::write(child.stdin_fd(), input->data() + written, input->size() - written);
        if (w > 0) {
          written += static_cast<std::size_t>(w);
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        write_error = os_error(w < 0 ? errno : EIO);
        break;
      }
      if (write_error || written == input->size()) {
        child.close_stdin();
        writing = false;
      }
    }
  }

  bool ok = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  if (ok && write_error) return std::unexpected(*write_error);
  if (out.error) return std::unexpected(*out.error);
  if (err.error) return std::unexpected(*err.error);
  Output result;
  if (WIFEXITED(*status)) {
    result.exit_code = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    result.signal = WTERMSIG(*status);
  }
  result.stdout_bytes = std::move(out.bytes);
  result.stderr_bytes = std::move(err.bytes);
  return result;
}

// ---- external links -----------------------------------------------------------------

std::expected<std::string, std::string> check_url(std::string_view link) {
  std::string text(util::trim(link));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  // The parser reads a C string: a NUL inside would open only the part before it.
  if (!url || text.find('\0') != std::string::npos) return std::unexpected(std::string("Link is not a valid URL."));
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    // Links without "//" (mailto:, data:) still name a scheme, which is the real refusal.
    auto colon = text.find(':');
    bool has_scheme = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0])) &&
                      util::is_word_of(std::string_view(text).substr(0, colon), "+-.");
    std::string scheme = has_scheme ? util::to_lower_ascii(std::string_view(text).substr(0, colon)) : "";
    if (has_scheme && scheme != "http" && scheme != "https")
      return std::unexpected(std::string("Link must use http or https."));
    return std::unexpected(std::string("Link is not a valid URL."));
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string s(value);
    curl_free(value);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https"))
    return std::unexpected(std::string("Link must use http or https."));
  auto host = part(CURLUPART_HOST);
  if (!host || host->empty()) return std::unexpected(std::string("Link is missing a host."));
  // Host names compare without case; the opener gets the usual lower-case form.
  std::string lower = util::to_lower_ascii(*host);
  if (lower != *host) curl_url_set(url.get(), CURLUPART_HOST, lower.c_str(), 0);
  auto normal = part(CURLUPART_URL);
  if (!normal) return std::unexpected(std::string("Link is not a valid URL."));
  return *normal;
}

std::expected<void, std::string> open_url(std::string_view link) {
  auto url = check_url(link);
  if (!url) return std::unexpected(url.error());
  Command opener{"xdg-open", {*url}, {}, {}, {}};
  auto child = spawn(opener, SpawnOptions{Stdio::Null, Stdio::Null, Stdio::Null});
  if (!child) return std::unexpected(fmt::format("Could not open the link: {}", child.error().message));
  // The opener is not awaited, but it is reaped once it ends.
  pid_t pid = child->release();
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace process
