// The shell's channel pipes and single-instance guard, without a window.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <chrono>
#include <thread>

#include "shell/channels.hpp"
#include "shell/single_instance.hpp"
#include "temp_dir.hpp"

namespace ch = shell::channels;
namespace si = shell::single_instance;

namespace {

struct Frame {
  int kind;
  std::string payload;
};

// Reads one frame, waiting at most a second.
std::optional<Frame> read_frame(int fd) {
  auto read_exact = [fd](std::size_t n) -> std::optional<std::string> {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) return std::nullopt;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  };
  auto h = read_exact(5);
  if (!h) return std::nullopt;
  auto u = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*h)[i])); };
  std::size_t size = (u(1) << 24) | (u(2) << 16) | (u(3) << 8) | u(4);
  auto body = size ? read_exact(size) : std::optional<std::string>("");
  if (!body) return std::nullopt;
  return Frame{static_cast<int>(u(0)), *body};
}

std::string ref(const std::string& id) { return std::string(host::CHANNEL_PREFIX) + id; }

class Channels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(Channels, FramesArriveWholeAndInOrder) {
  auto fd = ch::open("frames-1");
  ASSERT_TRUE(fd);
  auto channel = ch::take(ref("frames-1"));
  ASSERT_TRUE(channel) << channel.error();
  ASSERT_TRUE((*channel)->send_json({{"event", "starting"}, {"data", {{"port", 27183}}}}));
  std::vector<std::uint8_t> bytes(200000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
  std::thread writer([&] { ASSERT_TRUE((*channel)->send_bytes(bytes)); });
  auto opened = read_frame(*fd);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->kind, 2);
  auto json = read_frame(*fd);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->kind, 0);
  EXPECT_EQ(json->payload, R"({"data":{"port":27183},"event":"starting"})");
  auto packet = read_frame(*fd);
  writer.join();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->kind, 1);
  EXPECT_EQ(packet->payload, std::string(bytes.begin(), bytes.end()));
  ::close(*fd);
}

TEST_F(Channels, EachChannelIsTakenOnceAndIdsAreChecked) {
  auto fd = ch::open("once");
  ASSERT_TRUE(fd);
  EXPECT_FALSE(ch::open("once"));  // the id is in use
  EXPECT_TRUE(ch::take(ref("once")));
  auto again = ch::take(ref("once"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "unknown channel once");
  EXPECT_EQ(ch::take(42).error(), "expected a channel");
  EXPECT_EQ(ch::take("once").error(), "expected a channel");
  for (const char* bad : {"", "../x", "a b", "x/y"}) EXPECT_FALSE(ch::open(bad)) << bad;
  EXPECT_FALSE(ch::open(std::string(65, 'a')));
  ::close(*fd);
}

TEST_F(Channels, ACancelledReaderFailsTheSender) {
  auto fd = ch::open("cancelled");
  auto channel = ch::take(ref("cancelled"));
  ASSERT_TRUE(fd && channel);
  ::close(*fd);
  auto sent = (*channel)->send_bytes(std::vector<std::uint8_t>(10, 1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "channel closed");
  EXPECT_TRUE((*channel)->is_closed());
}

TEST_F(Channels, CloseWakesASenderBlockedOnAFullPipe) {
  auto fd = ch::open("blocked");
  auto channel = ch::take(ref("blocked"));
  ASSERT_TRUE(fd && channel);
  std::string error;
  std::thread writer([&] {
    std::vector<std::uint8_t> big(8 << 20, 7);  // more than the pipe holds; nobody reads
    auto r = (*channel)->send_bytes(big);
    if (!r) error = r.error();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  (*channel)->close();
  writer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(error, "channel closed");
  EXPECT_FALSE((*channel)->send_text("{}"));
  ::close(*fd);
}

TEST_F(Channels, ThePageClosingByIdStopsASenderWhetherTakenOrNot) {
  auto fd = ch::open("closed-by-page");
  auto channel = ch::take(ref("closed-by-page"));
  ASSERT_TRUE(fd && channel);
  std::string error;
  std::thread writer([&] {
    std::vector<std::uint8_t> big(8 << 20, 7);
    auto r = (*channel)->send_bytes(big);
    if (!r) error = r.error();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ch::close_id("closed-by-page");
  writer.join();
  EXPECT_EQ(error, "channel closed");
  ::close(*fd);

  // Closed before any command took it: still takeable, and its first send fails.
  auto early = ch::open("closed-early");
  ASSERT_TRUE(early);
  ch::close_id("closed-early");
  auto late = ch::take(ref("closed-early"));
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)->send_text("{}").error(), "channel closed");
  ::close(*early);
}

// The page reads as fast as it can but reports what it consumed: the sender may run only a
// window ahead of the reports, however fast the pipe is emptied.
TEST_F(Channels, TheSenderWaitsForThePageToReportWhatItConsumed) {
  auto fd = ch::open("credit");
  auto channel = ch::take(ref("credit"));
  ASSERT_TRUE(fd && channel);
  constexpr std::size_t packet = 64 * 1024, packets = 64;  // 4 MiB, four times the window
  std::atomic<std::size_t> sent{0};
  std::thread writer([&] {
    std::vector<std::uint8_t> bytes(packet, 3);
    for (std::size_t i = 0; i < packets; ++i) {
      if (!(*channel)->send_bytes(bytes)) return;
      sent.fetch_add(1);
    }
  });
  std::uint64_t consumed = 0;
  // Reads until `target` bytes came or nothing came for `quiet`.
  auto drain = [&](std::uint64_t target, std::chrono::milliseconds quiet) {
    char buf[65536];
    while (consumed < target) {
      pollfd p{*fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return;
      ssize_t r = ::read(*fd, buf, sizeof buf);
      if (r <= 0) return;
      consumed += static_cast<std::uint64_t>(r);
    }
  };
  constexpr std::uint64_t window = 1u << 20, all = ~std::uint64_t(0);
  drain(window, std::chrono::seconds(10));
  EXPECT_GE(consumed, window);
  // Everything written so far was read, none of it reported: the sender stops at the window.
  drain(all, std::chrono::milliseconds(300));
  const std::size_t stalled = sent.load();
  EXPECT_LE(consumed, window + packet + 64);
  EXPECT_LE(stalled, 17u);

  // A report of more than was ever written grants nothing beyond what was written.
  ch::acknowledge("credit", consumed + (std::uint64_t(1) << 40));
  drain(all, std::chrono::milliseconds(300));
  EXPECT_LE(consumed, 2 * (window + packet + 64));

  // Reporting as it goes lets the rest through.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sent.load() < packets && std::chrono::steady_clock::now() < deadline) {
    ch::acknowledge("credit", consumed);
    drain(all, std::chrono::milliseconds(20));
  }
  EXPECT_EQ(sent.load(), packets);
  (*channel)->close();  // a sender still waiting gives up
  writer.join();
  ch::acknowledge("no-such-channel", 1);  // an unknown id is ignored
  ::close(*fd);
}

TEST_F(Channels, UntakenChannelsEndWhenThePageGoes) {
  auto fd = ch::open("left-behind");
  ASSERT_TRUE(fd);
  ch::forget_untaken();
  EXPECT_FALSE(ch::take(ref("left-behind")));
  auto opened = read_frame(*fd);
  ASSERT_TRUE(opened);
  char c;
  EXPECT_EQ(::read(*fd, &c, 1), 0);  // end of stream
  ::close(*fd);
}

TEST(SingleInstance, SecondAcquireAsksTheFirstAndStepsAside) {
  testing_support::TempDir dir;
  auto first = si::acquire(dir / "guard");
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->role, si::Role::First);
  bool served = false;
  std::thread server([&] {
    pollfd p{first->guard.listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1) served = si::serve_one(first->guard.listen_fd);
  });
  auto second = si::acquire(dir / "guard");
  server.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, si::Role::Second);
  EXPECT_TRUE(served);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "guard").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// An instance on its way out holds its lock a little after its socket is gone: a start at that
// moment waits for the lock instead of stepping aside for an instance that will never answer.
TEST(SingleInstance, AStartWhileTheFirstIsEndingBecomesTheFirst) {
  testing_support::TempDir dir;
  auto first = si::acquire(dir / "guard");
  ASSERT_TRUE(first) << first.error();
  ::close(first->guard.listen_fd);
  std::thread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ::close(first->guard.lock_fd);
  });
  auto second = si::acquire(dir / "guard");
  ending.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, si::Role::First);
  ::close(second->guard.listen_fd);
  ::close(second->guard.lock_fd);
}

TEST(SingleInstance, MalformedRequestsAreNotFocusRequests) {
  testing_support::TempDir dir;
  auto first = si::acquire(dir / "g");
  ASSERT_TRUE(first);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, first->guard.socket_path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::write(fd, "hello\n", 6), 6);
  pollfd p{first->guard.listen_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_FALSE(si::serve_one(first->guard.listen_fd));
  ::close(fd);
}

}  // namespace
