/*
 * Records stamps through the public calls, then reads the trace file back as raw bytes to check
 * its count and records. A second case checks that tracing stays off without the variable.
 */
#include "platform/hop_trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace platform::hop_trace {
namespace {

// Must match the record layout in hop_trace.cpp: 4 + 4 + 8 bytes, so 16 per record, after a
// 16-byte header.
struct Record {
  uint32_t hop;
  uint32_t pid;
  int64_t ns;
};

// Each test case runs in a process of its own (the trace is opened once per
// process, at the first stamp).
TEST(HopTrace, StampsLandInTheSharedFileInOrder) {
  // An existing file keeps its count when opened, so the process id in the name keeps other
  // running processes' stamps out of the 3 expected below.
  const std::string path = "/tmp/hop_trace_test_" + std::to_string(::getpid());
  ASSERT_EQ(::setenv("GR_HOP_TRACE", path.c_str(), 1), 0);
  ASSERT_TRUE(Enabled());
  const int64_t before = NowNs();
  Stamp(kServoDispatcherIn);
  Stamp(kPluginPauseUntil, 42);
  Stamp(kPluginWrite);
  std::ifstream f(path, std::ios::binary);
  uint64_t taken = 0, pad = 0;
  f.read(reinterpret_cast<char*>(&taken), 8).read(reinterpret_cast<char*>(&pad), 8);
  ASSERT_EQ(taken, 3u);
  std::vector<Record> r(3);
  f.read(reinterpret_cast<char*>(r.data()), sizeof(Record) * 3);
  ::unlink(path.c_str());
  EXPECT_EQ(r[0].hop, kServoDispatcherIn);
  EXPECT_EQ(r[0].pid, static_cast<uint32_t>(::getpid()));
  EXPECT_GE(r[0].ns, before);
  EXPECT_EQ(r[1].hop, kPluginPauseUntil);
  EXPECT_EQ(r[1].ns, 42);
  EXPECT_EQ(r[2].hop, kPluginWrite);
  EXPECT_GE(r[2].ns, r[0].ns);
}

TEST(HopTrace, WithoutTheVariableNothingIsRecorded) {
  ASSERT_EQ(::unsetenv("GR_HOP_TRACE"), 0);
  EXPECT_FALSE(Enabled());
  Stamp(kServoExecutorIn);  // a no-op
  EXPECT_FALSE(Enabled());
}

}  // namespace
}  // namespace platform::hop_trace
