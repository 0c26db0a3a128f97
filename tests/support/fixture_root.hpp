// What the fixture devices are built from: a temporary folder that may serve
// as the platform's device root, the files laid out in it and the Unix
// sockets that stand for device nodes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kotest {

// A fresh folder /tmp/<prefix>XXXXXX, removed with all it holds when the
// TempDir goes. The path is empty when none could be made (errno says why).
class TempDir {
public:
  explicit TempDir(const char *prefix);
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }

private:
  std::string path_;
};

// A TempDir that is the platform's device root while it lives (when it
// could be made).
class DeviceRoot : public TempDir {
public:
  explicit DeviceRoot(const char *prefix);
  ~DeviceRoot();
};

// Writes `content` to `path`, making the folders on the way; throws when it cannot.
void write_tree_file(const std::filesystem::path &path, std::string_view content);

// A close-on-exec Unix socket of `type` bound at `path` and listening; -1
// (errno set) when it cannot be made.
int listen_unix(const std::string &path, int type, int backlog);

} // namespace kotest
