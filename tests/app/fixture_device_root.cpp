// For the tools' test builds: the platform looks for devices under the
// fixture root named by KOINPUT_TEST_DEVICE_ROOT, set before main.
#include <koplatform.h>

#include <cstdlib>

namespace {

[[gnu::constructor]] void use_fixture_device_root() {
  if (const char *root = std::getenv("KOINPUT_TEST_DEVICE_ROOT")) {
    platform_set_device_root(root);
  }
}

} // namespace
