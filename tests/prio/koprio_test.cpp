// koprio as Windows runs it: what holds wherever it runs, with or without
// the right to the real-time class.
#include <windows.h>

#include <koinput/koprio.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// What holds wherever koprio runs: the thread is at TIME_CRITICAL afterwards
// and no thread priority is reported as refused.
TEST(Koprio, TheThreadReadsBackTimeCritical) {
  testing::internal::CaptureStderr();
  const int result = koprio();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_EQ(err.find("failed to set thread priority"), std::string::npos) << err;
}

} // namespace
