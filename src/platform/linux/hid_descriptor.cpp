#include "hid_descriptor.hpp"

#include <array>
#include <iterator>
#include <memory>

namespace koplatform {
namespace {

enum ReportKind { input_report, output_report, feature_report, report_kinds };

// The global items that push saves and pop restores.
struct Globals {
  uint32_t usage_page = 0;
  uint32_t report_size = 0;
  uint32_t report_count = 0;
  uint32_t report_id = 0;
};

constexpr size_t max_push_depth = 16;
// The longest report whose byte length, with its id byte, fits in a USHORT.
constexpr uint64_t max_report_bits = (0xFFFFull - 1) * 8;

// Short item prefix: bits 0-1 size code, 2-3 type, 4-7 tag.
constexpr uint8_t long_item_prefix = 0xFE;
enum ItemType : uint8_t { main_item = 0, global_item = 1, local_item = 2 };
// Data bytes by the two size bits: 0, 1, 2 and (for 3) 4.
constexpr size_t short_item_sizes[] = {0, 1, 2, 4};
static_assert(std::size(short_item_sizes) == 4, "one entry per value of the size bits");

enum MainTag : uint8_t { tag_input = 0x8, tag_output = 0x9, tag_collection = 0xA, tag_feature = 0xB, tag_end = 0xC };
enum GlobalTag : uint8_t {
  tag_usage_page = 0x0,
  tag_report_size = 0x7,
  tag_report_id = 0x8,
  tag_report_count = 0x9,
  tag_push = 0xA,
  tag_pop = 0xB
};
constexpr uint8_t tag_usage = 0x0;

uint32_t item_value(std::span<const uint8_t> data) {
  uint32_t value = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    value |= uint32_t{data[i]} << (8 * i);
  }
  return value;
}

class Parser {
public:
  std::optional<HidDescriptorCaps> run(std::span<const uint8_t> descriptor);

private:
  bool on_main(uint8_t tag);
  bool on_global(uint8_t tag, uint32_t value, size_t size);
  bool add_bits(ReportKind kind);
  std::optional<HidDescriptorCaps> finish() const;

  Globals globals_;
  std::array<Globals, max_push_depth> stack_{};
  size_t depth_ = 0;
  size_t collection_depth_ = 0;
  uint32_t usage_ = 0;
  size_t usage_size_ = 0;
  bool numbered_ = false;
  bool unnumbered_data_ = false;
  HidDescriptorCaps caps_;
  // Bits per report kind and report id (0: the unnumbered report).
  std::array<std::array<uint64_t, 256>, report_kinds> bits_{};
};

std::optional<HidDescriptorCaps> Parser::run(std::span<const uint8_t> descriptor) {
  size_t at = 0;
  while (at < descriptor.size()) {
    const uint8_t prefix = descriptor[at];
    if (prefix == long_item_prefix) {
      // No long item tags are defined; a well-formed one is skipped whole.
      if (descriptor.size() - at < 3 || descriptor.size() - at - 3 < descriptor[at + 1]) {
        return std::nullopt;
      }
      at += 3 + size_t{descriptor[at + 1]};
      continue;
    }
    const size_t size = short_item_sizes[prefix & 3];
    if (descriptor.size() - at - 1 < size) {
      return std::nullopt;
    }
    const uint32_t value = item_value(descriptor.subspan(at + 1, size));
    const auto tag = static_cast<uint8_t>(prefix >> 4);
    bool ok = true;
    switch ((prefix >> 2) & 3) {
    case main_item:
      ok = on_main(tag);
      break;
    case global_item:
      ok = on_global(tag, value, size);
      break;
    case local_item:
      if (tag == tag_usage) {
        usage_ = value;
        usage_size_ = size;
      }
      break;
    default: // reserved item type: nothing to learn from it
      break;
    }
    if (!ok) {
      return std::nullopt;
    }
    at += 1 + size;
  }
  return finish();
}

bool Parser::on_main(uint8_t tag) {
  bool ok = true;
  switch (tag) {
  case tag_input:
    ok = add_bits(input_report);
    break;
  case tag_output:
    ok = add_bits(output_report);
    break;
  case tag_feature:
    ok = add_bits(feature_report);
    break;
  case tag_collection:
    if (collection_depth_ == 0 && caps_.collections == 0) {
      // A four-byte usage carries its own page in the high half.
      caps_.usage = static_cast<uint16_t>(usage_);
      caps_.usage_page = static_cast<uint16_t>(usage_size_ == 4 ? usage_ >> 16 : globals_.usage_page);
    }
    ++collection_depth_;
    caps_.collections = static_cast<uint16_t>(caps_.collections + (caps_.collections < 0xFFFF ? 1 : 0));
    break;
  case tag_end:
    if (collection_depth_ == 0) {
      return false;
    }
    --collection_depth_;
    break;
  default:
    break;
  }
  // Local items describe only the next main item.
  usage_ = 0;
  usage_size_ = 0;
  return ok;
}

bool Parser::on_global(uint8_t tag, uint32_t value, size_t size) {
  switch (tag) {
  case tag_usage_page:
    globals_.usage_page = value;
    break;
  case tag_report_size:
    globals_.report_size = value;
    break;
  case tag_report_count:
    globals_.report_count = value;
    break;
  case tag_report_id:
    // Report id 0 is reserved; ids are one byte on the wire.
    if (size == 0 || value == 0 || value > 255) {
      return false;
    }
    globals_.report_id = value;
    numbered_ = true;
    break;
  case tag_push:
    if (depth_ == stack_.size()) {
      return false;
    }
    stack_[depth_++] = globals_;
    break;
  case tag_pop:
    if (depth_ == 0) {
      return false;
    }
    globals_ = stack_[--depth_];
    break;
  default:
    break;
  }
  return true;
}

bool Parser::add_bits(ReportKind kind) {
  const uint64_t size = globals_.report_size;
  const uint64_t count = globals_.report_count;
  if (size != 0 && count > max_report_bits / size) {
    return false;
  }
  uint64_t &total = bits_[kind][globals_.report_id];
  total += size * count;
  if (total > max_report_bits) {
    return false;
  }
  if (globals_.report_id == 0 && total != 0) {
    unnumbered_data_ = true;
  }
  return true;
}

std::optional<HidDescriptorCaps> Parser::finish() const {
  // Once one report is numbered, every report carries an id byte, so data
  // before the first Report ID would have no id to be sent with.
  if (collection_depth_ != 0 || depth_ != 0 || (numbered_ && unnumbered_data_)) {
    return std::nullopt;
  }
  HidDescriptorCaps caps = caps_;
  caps.numbered = numbered_;
  const std::array<uint16_t *, report_kinds> lengths{&caps.input_length, &caps.output_length, &caps.feature_length};
  for (size_t kind = 0; kind < report_kinds; ++kind) {
    uint64_t longest = 0;
    bool any = false;
    for (uint64_t bits : bits_[kind]) {
      longest = bits > longest ? bits : longest;
      any = any || bits != 0;
    }
    *lengths[kind] = any ? static_cast<uint16_t>((longest + 7) / 8 + 1) : 0;
  }
  return caps;
}

} // namespace

std::optional<HidDescriptorCaps> hid_parse_report_descriptor(std::span<const uint8_t> descriptor) {
  // The per-report tallies are a few kilobytes: keep them off the stack.
  auto parser = std::make_unique<Parser>();
  return parser->run(descriptor);
}

} // namespace koplatform
