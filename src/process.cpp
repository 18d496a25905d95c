#include "process.hpp"

namespace process {

std::expected<Output, Error> output_with_timeout(const Command&, const std::optional<std::string>&,
                                                 std::chrono::duration<double>) {
  return std::unexpected(Error{ErrorKind::Other, "not available yet", 0});
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }
Child& Child::operator=(Child&& o) noexcept {
  std::swap(pid_, o.pid_);
  std::swap(reaped_, o.reaped_);
  std::swap(in_, o.in_);
  std::swap(out_, o.out_);
  std::swap(err_, o.err_);
  return *this;
}
Child::~Child() = default;
void Child::close_stdin() {}
void Child::close_stdout() {}
void Child::close_stderr() {}
std::expected<std::optional<int>, Error> Child::try_wait() { return std::optional<int>{}; }
std::expected<int, Error> Child::wait() { return 0; }
void Child::kill_and_reap() {}
std::expected<Child, Error> spawn(const Command&, SpawnOptions) {
  return std::unexpected(Error{ErrorKind::Other, "not available yet", 0});
}
void ignore_sigpipe() {}
std::expected<void, std::string> open_url(std::string_view) { return std::unexpected(std::string("unavailable")); }
std::expected<std::string, std::string> check_url(std::string_view) { return std::unexpected(std::string("unavailable")); }

}  // namespace process
