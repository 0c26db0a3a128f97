// What code writes to standard error, and a report line without its
// "<file>:<line> " prefix, for tests that check the library's reports.
#pragma once

#include <gtest/gtest.h>

#include <string>

template <class F> std::string stderr_of(F &&code) {
  testing::internal::CaptureStderr();
  code();
  return testing::internal::GetCapturedStderr();
}

inline std::string message_of(const std::string &report) { return report.substr(report.find(' ') + 1); }
