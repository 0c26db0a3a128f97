/*
 * Reads small attribute files whole and lists the numbered entries of a folder. The readers are
 * stacked: read_hex parses the line that read_attribute_line cuts from the bytes of
 * read_attribute, and a failure at any level comes up as an empty optional. Listing a folder
 * differs in that a failure other than a missing folder is thrown.
 */
#include "sysfs.hpp"

#include "device_root.hpp"
#include "guard.hpp"
#include "unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

namespace koplatform {

std::optional<std::string> read_attribute(const std::string &path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  std::string bytes(attribute_limit, '\0');
  size_t size = 0;
  // One read may return less than was asked for, so reading goes on until end of file or a full
  // buffer; a longer file is cut there without an error.
  while (size < bytes.size()) {
    const ssize_t got = read(fd.get(), bytes.data() + size, bytes.size() - size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0) {
      break;
    }
    size += static_cast<size_t>(got);
  }
  bytes.resize(size);
  return bytes;
}

std::optional<std::string> read_attribute_line(const std::string &path) {
  std::optional<std::string> text = read_attribute(path);
  if (!text || text->empty()) {
    return std::nullopt;
  }
  text->resize(text->find('\n') == std::string::npos ? text->size() : text->find('\n'));
  return text;
}

std::optional<unsigned long> read_hex(const std::string &path) {
  const std::optional<std::string> line = read_attribute_line(path);
  if (!line) {
    return std::nullopt;
  }
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(line->data(), line->data() + line->size(), value, 16);
  // Text after the digits is accepted: "1a2b x" gives 0x1a2b. from_chars skips no "0x", so "0x12"
  // gives 0.
  if (error != std::errc{} || end == line->data()) {
    return std::nullopt;
  }
  return value;
}

std::vector<unsigned> sysfs_class_members(std::string_view class_dir, std::string_view prefix) {
  std::vector<unsigned> numbers;
  const std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(device_path(class_dir).c_str()), closedir);
  if (!dir) {
    if (errno != ENOENT) {
      throw_errno(errno);
    }
    return numbers;
  }
  while (const dirent *entry = readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) {
      continue;
    }
    unsigned number = 0;
    const auto [end, error] = std::from_chars(name.data() + prefix.size(), name.data() + name.size(), number);
    // The whole rest must be a number: with prefix "hidraw", "hidraw12" gives 12 and "hidraw1a" is
    // skipped.
    if (error == std::errc{} && end == name.data() + name.size()) {
      numbers.push_back(number);
    }
  }
  // readdir promises no order; sorting numbers puts 2 before 10.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

} // namespace koplatform
