// koprio in the test's own process (ctest gives each test one): the process
// and its thread end up at the top, or a report says which was not granted.
#include <windows.h>

#include <koinput/koprio.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(KoprioRaise, RaisesOrSaysWhatWasNotGranted) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(koprio(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  const bool realtime = GetPriorityClass(GetCurrentProcess()) == REALTIME_PRIORITY_CLASS;
  const bool critical = GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_TIME_CRITICAL;
  EXPECT_EQ(err.find("koprio: failed to set priority class\n") == std::string::npos, realtime) << err;
  EXPECT_EQ(err.find("koprio: failed to set thread priority\n") == std::string::npos, critical) << err;
  if (!err.empty()) {
    EXPECT_EQ(err.rfind("src/prio/windows/koprio:", 0), 0u) << err;
  }
}

} // namespace
