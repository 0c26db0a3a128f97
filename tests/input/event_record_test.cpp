// The event record as applications build it: from empty braces.
#include <koinput/koinput_event.h>

#include <gtest/gtest.h>

#include <cstring>
#include <new>

namespace {

TEST(EventRecord, EmptyBracesZeroTheWholeRecord) {
  alignas(koinput_event) unsigned char storage[sizeof(koinput_event)];
  std::memset(storage, 0xA5, sizeof storage);
  const koinput_event *event = new (storage) koinput_event{};
  for (unsigned char byte : event->bytes) {
    EXPECT_EQ(byte, 0);
  }
  // A stop command for a spring is all zero beyond its kind and device.
  koinput_event stop{};
  stop.kind = haptic_spring;
  stop.common.which = 255;
  EXPECT_EQ(stop.spring.left_saturation, 0);
  EXPECT_EQ(stop.spring.deadband, 0);
  EXPECT_EQ(stop.spring.which, 255);
}

} // namespace
