// Each claim automation, and the gem taps, killed with SIGKILL at every input of its visit, then started again on
// the same data folder against the same phone (claim_lives.hpp): a reward tap reaches the phone
// at most once over both lives, every claim the first life stored is still there, the database
// is sound, and the second life's log says what it did with a tap recorded by the first.
//
// The phone holds the input where the first life dies: the harness kills the life while the
// phone holds it, then either drops it (it never landed) or lets it run (it landed though its
// sender died). The second life starts 3 s later (inside every member's resumption age) or
// past the age. When the first life left another app in front (the weekly gift's browser), the
// player brings the game back first.
//
// Every flow's lives are the program itself (program_lives.cpp): its engine reads composed
// pictures (and, for the weekly gift, the browser's pages with their accessibility trees; for
// the moving gem, a battle whose picture changes on every capture) and stores the claim.
//
// Every kill point runs (about 6,400 s of test time, 25 to 70 s each); FAULTS_SEED=N runs a
// printed sample of them instead, as scripts/test.sh does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "claim_lives.hpp"
#include "eventually.hpp"
#include "sample.hpp"

namespace {

using namespace std::chrono_literals;
using namespace faults;

// ---- the clean visit ---------------------------------------------------------------------

class CleanVisit : public ::testing::TestWithParam<std::string> {};

TEST_P(CleanVisit, SendsItsInputsAndClaimsOnce) {
  const Flow& f = kill_flow(GetParam());
  testing_support::SimPhone phone(scenario(f));
  phone.apply_env();
  Folder folder;
  Life life = start(f, phone, folder.data, UTC_START);
  ASSERT_TRUE(wait_end(life, LIFE_STALL)) << life.text;
  const auto log = inputs(phone);
  EXPECT_EQ(static_cast<int>(log.size()), f.inputs) << log.dump() << "\n" << life.text;
  for (int n : reward_taps(f, phone)) EXPECT_EQ(n, 1) << "one tap on each reward\n" << log.dump();
  // The table's reward inputs are the visit's taps on its reward controls.
  std::vector<int> on_rewards;
  for (std::size_t i = 0; i < log.size(); ++i)
    for (const auto& [screen, box] : rewards_of(f))
      if (log[i].value("kind", "") == "tap" && log[i].value("screen", "") == screen &&
          box.contains(cv::Point(log[i]["args"][0].get<int>(), log[i]["args"][1].get<int>())))
        on_rewards.push_back(static_cast<int>(i) + 1);
  EXPECT_EQ(on_rewards, f.reward_inputs);
  EXPECT_EQ(rewards_reported(life.lines), 1) << "the visit's one reward is reported once\n" << life.text;
  EXPECT_EQ(folder.claims().size(), life.stored.size());
  EXPECT_EQ(integrity(folder.db()), "ok");
}

std::vector<std::string> kill_flow_ids() {
  std::vector<std::string> ids;
  for (const auto& f : kill_flows()) ids.push_back(f.id);
  return ids;
}

INSTANTIATE_TEST_SUITE_P(Flows, CleanVisit, ::testing::ValuesIn(kill_flow_ids()), [](const auto& info) { return info.param; });

// ---- killed at every input ------------------------------------------------------------

// What became of the input the phone held when the first life died.
enum class Outcome {
  dropped,  // it never landed
  landed,   // it landed and the game reacted at once
  unseen,   // it landed, but the game still showed the screen it was sent on (a slow game;
            // only inside the resumption age: past it the screen shows what became of the tap)
};

struct Kill {
  std::string flow;
  int input;  // 1-based: the life dies while the phone holds this input
  Outcome outcome;
  bool inside;  // the second life starts inside the resumption age
};

std::string name_of(const Kill& k) {
  static const char* const words[] = {"_dropped", "_landed", "_unseen"};
  return k.flow + "_input" + std::to_string(k.input) + words[static_cast<int>(k.outcome)] + (k.inside ? "_inside" : "_past");
}

void PrintTo(const Kill& k, std::ostream* os) { *os << name_of(k); }

std::vector<Kill> kills() {
  std::vector<Kill> out;
  for (const auto& f : kill_flows())
    for (int i = 1; i <= f.inputs; ++i)
      for (Outcome o : {Outcome::dropped, Outcome::landed, Outcome::unseen})
        for (bool inside : {true, false})
          if (o != Outcome::unseen || (inside && f.recorded)) out.push_back({f.id, i, o, inside});
  return out;
}

// Whether this kill point runs: every one by default; with FAULTS_SEED=N, a quicker sample that
// leans on the reward inputs, where a repeated tap would cost the player: on 16 processors one
// in two of the kill points there and one in six of the others, fewer on a smaller machine.
bool sampled(const Kill& k) {
  const auto& rewards = kill_flow(k.flow).reward_inputs;
  const bool at_reward = std::find(rewards.begin(), rewards.end(), k.input) != rewards.end();
  return testing_support::in_sample("FAULTS_SEED", name_of(k), at_reward ? 2 : 6);
}

class KilledAtAnInput : public ::testing::TestWithParam<Kill> {};

TEST_P(KilledAtAnInput, NoRewardTapTwiceNothingStoredLost) {
  const Kill& k = GetParam();
  if (!sampled(k)) GTEST_SKIP() << "not in this seed's sample";
  const Flow& f = kill_flow(k.flow);
  testing_support::SimPhone phone(scenario(f));
  phone.apply_env();
  Folder folder;
  phone.inject_fault({{"kind", "hold"}, {"match", "^(input (tap|swipe)|am start) "}, {"skip", k.input - 1}, {"times", 1}});

  Life first = start(f, phone, folder.data, UTC_START);
  const bool sent = wait_until(first, [&] { return !phone.call("held").empty(); }, LIFE_STALL);
  ASSERT_TRUE(sent) << "the first life never sent input " << k.input << "\n" << first.text;
  int status = 0;
  kill(first.pid, SIGKILL);
  waitpid(first.pid, &status, 0);
  first.read();
  const std::size_t logged = inputs(phone).size();
  phone.call("release", {{"go", k.outcome != Outcome::dropped}});
  if (k.outcome != Outcome::dropped) {
    ASSERT_TRUE(testing_support::eventually([&] { return inputs(phone).size() > logged; }, 10s));
    if (k.outcome == Outcome::unseen) show(f, phone, inputs(phone).back().value("screen", ""));
  }
  if (auto back = f.player_returns.find(phone.state(SERIAL).value("screen", "")); back != f.player_returns.end())
    show(f, phone, back->second);
  const auto before = inputs(phone);
  const std::string met = phone.state(SERIAL).value("screen", "");
  const auto record = folder.record(f.key);
  const bool in_flight = record && f.in_flight(*record);
  // The record of a reward tap is stored before the tap is sent: the phone holding one means
  // the record already names it.
  const bool reward_held = std::find(f.reward_inputs.begin(), f.reward_inputs.end(), k.input) != f.reward_inputs.end();
  if (f.recorded && reward_held)
    EXPECT_TRUE(in_flight) << "reward input " << k.input << " was sent before its record: "
                           << (record ? record->dump() : "none");
  const std::size_t log_start = folder.log_text().size();

  const std::int64_t gap = k.inside ? 3 : f.resume_age + 30;
  Life second = start(f, phone, folder.data, first.last_utc + gap);
  ASSERT_TRUE(wait_end(second, LIFE_STALL)) << second.text;

  const auto all = inputs(phone);
  SCOPED_TRACE("phone input log: " + all.dump() + "\nfirst life:\n" + first.text + "second life:\n" + second.text);
  for (int n : reward_taps(f, phone)) EXPECT_LE(n, 1) << "a reward tapped twice over both lives";
  EXPECT_LE(rewards_reported(first.lines) + rewards_reported(second.lines), 1) << "a reward reported twice";
  const auto stored = folder.claims();
  for (auto id : first.stored)
    EXPECT_NE(std::find(stored.begin(), stored.end(), id), stored.end()) << "claim " << id << " of the first life lost";
  EXPECT_LE(stored.size(), 1u) << "one visit claims once";
  EXPECT_EQ(integrity(folder.db()), "ok");
  const std::string second_log = folder.log_text().substr(log_start);
  if (in_flight) {
    const std::string said = f.says                ? f.says(*record, k.inside)
                             : k.inside ? "[" + f.id + "] Resuming the reward tap recorded"
                                        : "[" + f.id + "] The reward tap recorded";
    EXPECT_NE(second_log.find(said), std::string::npos) << "record " << record->dump() << "\nsecond log:\n" << second_log;
  }
  if (!f.tap_said.empty()) {  // a member with no record acts on what the second life meets
    EXPECT_EQ(second_log.find(f.tap_said) != std::string::npos, met == f.reward_screen)
        << "the second life met \"" << met << "\"\nsecond log:\n" << second_log;
  }
  const auto said = second_log.find("[" + f.id + "]");
  std::printf("%s: inputs %zu then %zu, rewards reported %d then %d, record at the kill %s, claims %zu; log: %s\n",
              name_of(k).c_str(), before.size(), all.size() - before.size(), rewards_reported(first.lines),
              rewards_reported(second.lines), record ? record->dump().c_str() : "none", stored.size(),
              said == std::string::npos ? "-" : second_log.substr(said, second_log.find('\n', said) - said).c_str());
}

INSTANTIATE_TEST_SUITE_P(Flows, KilledAtAnInput, ::testing::ValuesIn(kills()),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
