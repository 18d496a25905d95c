#pragma once
// Child processes: one prepared command run with optional input and an overall time limit,
// both outputs collected in memory with a cap; and external links handed to the desktop's
// opener.
//
// Children always start from an argument vector (never a shell), in a process group of their
// own, with only standard input, output and error open and default signal dispositions.
// SIGPIPE is ignored in this process (set on first use and by the entry point), so a closed
// pipe shows as EPIPE here.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace process {

// 64 MiB per output stream.
inline constexpr std::size_t OUTPUT_CAP = 67'108'864;

struct Command {
  // A bare name is searched on PATH; anything with a slash is used as it is.
  std::string program;
  std::vector<std::string> args;
  // Variables set for the child on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables removed from the child's environment.
  std::vector<std::string> env_remove;
  // Working folder of the child; unset: this process's.
  std::optional<std::filesystem::path> cwd;
  // Largest file the child may write (RLIMIT_FSIZE), applied right after it starts: meant for
  // children that talk to a peer before they write (an adb pull), so no write comes first.
  std::optional<std::uint64_t> file_size_limit;
};

enum class ErrorKind { TimedOut, Other, Os };

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  int os_error = 0;  // errno for ErrorKind::Os
};

struct Output {
  int exit_code = -1;  // -1 when the child was ended by a signal
  int signal = 0;      // the signal that ended it, else 0
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool success() const { return signal == 0 && exit_code == 0; }
};

// Runs the command to its end. `input`: bytes for its standard input (unset: the null
// device). The limit covers everything from the start to both outputs' end; when it passes,
// the child's whole process group is killed and the child reaped, and the error reads
// "Command timed out after {:.1}s". A stream over OUTPUT_CAP fails the call with
// "Command output exceeded 64 MiB".
std::expected<Output, Error> output_with_timeout(const Command& command, const std::optional<std::string>& input,
                                                 std::chrono::duration<double> limit);

// ---- long-lived children -------------------------------------------------------------

enum class Stdio { Null, Pipe, Inherit };

struct SpawnOptions {
  Stdio in = Stdio::Null, out = Stdio::Pipe, err = Stdio::Pipe;
};

// A started child. The pipe ends are close-on-exec descriptors owned by the object.
// Destroying it while the child was not yet reaped kills the child's process group and
// reaps the child.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  // Closes one end early (the child then sees end of input / a broken pipe).
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // Asks without waiting: the wait status once the child ended (and is reaped), else none.
  std::expected<std::optional<int>, Error> try_wait();
  // Waits for the end; answers the raw wait status.
  std::expected<int, Error> wait();
  // SIGKILL to the child's process group, then reaps the child. Safe to call twice.
  void kill_and_reap();
  // Gives up ownership of the process: it is neither killed nor reaped by this object.
  // Answers the pid (the caller reaps it). The pipe ends stay with the object.
  pid_t release();

 private:
  friend std::expected<Child, Error> spawn(const Command&, SpawnOptions);
  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
};

std::expected<Child, Error> spawn(const Command& command, SpawnOptions options = {});

// Ignores SIGPIPE process-wide (idempotent).
void ignore_sigpipe();

// ---- external links -------------------------------------------------------------------

// Checks the link (http or https with a host) and hands its normalised form to xdg-open.
// The opener is reaped in the background. Errors are user-facing sentences.
std::expected<void, std::string> open_url(std::string_view link);
// The check alone: the normalised link, or the sentence open_url would answer.
std::expected<std::string, std::string> check_url(std::string_view link);

}  // namespace process
