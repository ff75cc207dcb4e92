#include "gripton_remote_control/program_handler/outputs/user_programs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gripton_remote_control/app_context/app_context.h"
#include "platform/chan.h"

namespace gripton_remote_control::program_handler::outputs {
namespace {

using namespace std::chrono_literals;
namespace ct = app_context::context_types;

ct::BlockAction& Blocks() { return app_context::GetContext().GetBlockAction(); }

TEST(UserProgramsTest, EndingReachesTheRunsOfItsOriginUntilTheyEnd) {
  std::vector<std::string> stopped;
  auto local = BeginProgram(ProgramOrigin::kAny, [&] {
    stopped.push_back("local");
    return platform::Error();
  });
  auto cloud = BeginProgram(ProgramOrigin::kCloud, [&] {
    stopped.push_back("cloud");
    return platform::Error::New("cloud run did not stop");
  });
  ASSERT_TRUE(local && cloud);

  EXPECT_EQ(EndUserPrograms(ProgramOrigin::kCloud).Message(), "cloud run did not stop");
  EXPECT_EQ(stopped, (std::vector<std::string>{"cloud"}));
  stopped.clear();
  EXPECT_EQ(EndUserPrograms().Message(), "cloud run did not stop");
  EXPECT_EQ(stopped, (std::vector<std::string>{"local", "cloud"}));

  stopped.clear();
  *cloud = RunningProgram();  // the run has ended
  EXPECT_FALSE(EndUserPrograms());
  EXPECT_EQ(stopped, (std::vector<std::string>{"local"}));
  stopped.clear();
  *local = RunningProgram();
  EXPECT_FALSE(EndUserPrograms());
  EXPECT_TRUE(stopped.empty());
}

TEST(UserProgramsTest, OnlyTheOverCurrentBlockRefusesPrograms) {
  struct Case {
    std::vector<ct::BlockActionType> blocks;
    bool refused;
  };
  const Case cases[] = {
      {{}, false},
      {{ct::BlockActionType::SERVICE_CONNECT}, false},
      {{ct::BlockActionType::DEMO_LAUNCHED}, false},
      {{ct::BlockActionType::HIGH_VOLTAGE}, true},
      {{ct::BlockActionType::SERVICE_CONNECT, ct::BlockActionType::HIGH_VOLTAGE}, true},
  };
  for (const auto& c : cases) {
    for (auto b : c.blocks) Blocks().EnableBlockAction(b);
    auto run = BeginProgram(ProgramOrigin::kAny, [] { return platform::Error(); });
    EXPECT_EQ(!run, c.refused);
    if (!run) {
      EXPECT_EQ(run.error().Message(), kProgramsBlockedText);
    }
    EXPECT_EQ(ProgramsRefused().Message(), c.refused ? std::string(kProgramsBlockedText) : "<nil>");
    EXPECT_EQ(OverCurrentBlocked(), c.refused);
    for (auto b : c.blocks) Blocks().DisableBlockAction(b);
  }
}

TEST(UserProgramsTest, AnOwedSwitchOffIsTriedAgainUntilItSucceeds) {
  // The retry runs on the worker after this test has its answer: it holds
  // what it uses (a channel is a handle to what it shares).
  auto tries = std::make_shared<std::atomic<int>>(0);
  platform::Chan<int> calls(16);
  OweOutputsOff([tries, calls]() -> platform::Error {
    const int n = ++*tries;
    calls.TrySend(n);
    return n < 3 ? platform::Error::New("no adapter") : platform::Error();
  });
  for (int want = 1; want <= 3; ++want) {
    auto got = calls.RecvFor(60s);
    ASSERT_TRUE(got.ok()) << "try " << want << " never came";
    EXPECT_EQ(*got, want);
  }
}

TEST(UserProgramsTest, EndingSoonStopsTheRunsOnAThreadOfItsOwn) {
  platform::Chan<std::monostate> stopped(1);
  // The stop runs on the worker, which may still be in it when this test ends.
  auto run = BeginProgram(ProgramOrigin::kAny, [stopped] {
    stopped.TrySend(std::monostate{});
    return platform::Error();
  });
  ASSERT_TRUE(run);
  EndUserProgramsSoon();
  EXPECT_TRUE(stopped.RecvFor(60s).ok());
}

// The worker can come to an end asked for soon late (busy with an owed
// switch-off): a program begun after the request is not ended by it.
TEST(UserProgramsTest, EndingSoonSparesARunBegunAfterTheRequest) {
  platform::Chan<std::monostate> retrying(1);
  platform::Chan<std::monostate> release;
  OweOutputsOff([retrying, release]() -> platform::Error {
    retrying.TrySend(std::monostate{});
    release.RecvFor(60s);
    return platform::Error();
  });
  ASSERT_TRUE(retrying.RecvFor(60s).ok()) << "the owed switch-off never ran";

  platform::Chan<std::string> stopped(2);
  auto before = BeginProgram(ProgramOrigin::kAny, [stopped] {
    stopped.TrySend("before");
    return platform::Error();
  });
  EndUserProgramsSoon();
  auto after = BeginProgram(ProgramOrigin::kAny, [stopped] {
    stopped.TrySend("after");
    return platform::Error();
  });
  ASSERT_TRUE(before && after);
  release.Close();

  auto first = stopped.RecvFor(60s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "before");
  // The same pass would have stopped it at once, on the same thread.
  EXPECT_FALSE(stopped.RecvFor(300ms).ok()) << "a run begun after the request was ended";
}

}  // namespace
}  // namespace gripton_remote_control::program_handler::outputs
