// The report descriptor parser: lengths as Windows reports them, and every
// malformed form refused without reading past the end.
#include "platform/linux/hid_descriptor.hpp"
#include "support/hid_fixture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using koplatform::hid_parse_report_descriptor;
using Bytes = std::vector<uint8_t>;

// Joins the pieces in the order given, with no separators, so a case reads as a sequence of items.
// Raw braces can stand between the named pieces where an item needs an unusual size or a broken
// form.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Pieces of descriptors.
const Bytes open_app = {0x05, 0x01, 0x09, 0x05, 0xA1, 0x01}; // Generic Desktop, Game Pad, Collection (Application)
const Bytes close_col = {0xC0};
const Bytes bytes8 = {0x75, 0x08};           // Report Size 8
// The prefix 0x95 announces one data byte, so this reaches 255 at most. Cases with larger counts
// spell out the two-byte form 0x96, low byte first.
Bytes count(uint8_t n) { return {0x95, n}; } // Report Count n
// The ID stays in force for the data items after it, until another ID or a pop replaces it.
Bytes id(uint8_t n) { return {0x85, n}; }    // Report ID n
// A data item adds the current size times the current count, in bits, to the report of its kind
// under the current ID. Size and count carry over, so repeating the item adds the same amount
// again.
const Bytes input = {0x81, 0x02};
const Bytes output = {0x91, 0x02};
const Bytes feature = {0xB1, 0x02};

struct LengthCase {
  // Also becomes the last part of the test's name, so it must be unique within its suite and hold
  // only letters, digits and underscores.
  const char *name;
  Bytes descriptor;
  // Expected lengths in bytes, including one for the report ID even when the descriptor has no
  // IDs; 0 means there is no report of that kind.
  uint16_t input, output, feature;
  bool numbered = false;
};
// GoogleTest finds this by argument lookup, so it must stay in the namespace of the type. A
// failure then shows the case's name, not a dump of the struct.
void PrintTo(const LengthCase &c, std::ostream *out) { *out << c.name; }

class DescriptorLengths : public testing::TestWithParam<LengthCase> {};

TEST_P(DescriptorLengths, CountsTheLongestReportWithItsIdByte) {
  const auto caps = hid_parse_report_descriptor(GetParam().descriptor);
  // Must stop the test here: the lines below dereference the optional.
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(caps->input_length, GetParam().input);
  EXPECT_EQ(caps->output_length, GetParam().output);
  EXPECT_EQ(caps->feature_length, GetParam().feature);
  EXPECT_EQ(caps->numbered, GetParam().numbered);
}

// An empty descriptor is valid and gives zero lengths. Bits are summed before rounding up to
// bytes: 3*8 + 4 + 4 = 32 bits is 4 bytes, plus the ID byte 5, while a single feature bit takes 1
// + 1 = 2. In the push case report 4 holds 4*16 bits, so 8 + 1 = 9; after the pop, 2 bytes go to
// report 3, which stays shorter. Had the pop restored nothing, report 4 would grow to 13. The
// largest case has 0xFFFE data bytes plus one, exactly what a uint16_t holds.
INSTANTIATE_TEST_SUITE_P(
    Parser, DescriptorLengths,
    testing::Values(LengthCase{"empty", {}, 0, 0, 0},
                    LengthCase{"unnumbered", kotest::vendor_descriptor(63, 32), 64, 33, 0},
                    LengthCase{"input_only", kotest::vendor_descriptor(8, 0), 9, 0, 0},
                    LengthCase{"numbered_longest_wins",
                               concat({open_app, bytes8, id(1), count(8), input, id(2), count(20), input, id(1),
                                       count(5), output, close_col}),
                               21, 6, 0, true},
                    LengthCase{"items_of_one_report_add_up_in_bits",
                               concat({open_app,
                                       bytes8,
                                       count(3),
                                       input,
                                       {0x75, 0x04},
                                       count(1),
                                       input,
                                       input,
                                       {0x75, 0x01},
                                       count(1),
                                       feature,
                                       close_col}),
                               5, 0, 2},
                    LengthCase{"push_pop_restore_size_and_id",
                               concat({open_app,
                                       bytes8,
                                       id(3),
                                       {0xA4},
                                       {0x75, 0x10},
                                       id(4),
                                       count(4),
                                       input,
                                       {0xB4},
                                       count(2),
                                       input,
                                       close_col}),
                               9, 0, 0, true},
                    LengthCase{"long_item_skipped",
                               concat({open_app, {0xFE, 0x02, 0x10, 0xAA, 0xBB}, bytes8, count(2), input, close_col}),
                               3, 0, 0},
                    LengthCase{"four_byte_size_field",
                               concat({open_app, {0x77, 0x08, 0, 0, 0}, count(4), input, close_col}), 5, 0, 0},
                    LengthCase{"largest_report_that_fits",
                               concat({open_app, bytes8, {0x96, 0xFE, 0xFF}, input, close_col}), 0xFFFF, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

struct MalformedCase {
  const char *name;
  Bytes descriptor;
};
void PrintTo(const MalformedCase &c, std::ostream *out) { *out << c.name; }

class MalformedDescriptor : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedDescriptor, IsRefused) {
  // A copy exactly as long as the case, so that ASan sees any read past it.
  const std::vector<uint8_t> exact(GetParam().descriptor);
  // Refusal is an empty optional, so a malformed descriptor yields no partial result.
  EXPECT_FALSE(hid_parse_report_descriptor(exact).has_value());
}

// A push has no data bytes, so n bytes are n items. The parentheses select the fill constructor;
// braces would mean a list of two values.
Bytes pushes(int n) { return Bytes(static_cast<size_t>(n), 0xA4); }
Bytes pops(int n) { return Bytes(static_cast<size_t>(n), 0xB4); }

// Each case aims at one rule. The 17 pushes have 17 matching pops, so only the depth can be at
// fault. The ID 0x0100 needs two bytes. 0xFFFFFFFF times itself wraps to 1 in 32 bits and would
// pass for a tiny report. 0xFFFF data bytes plus the ID byte make 65536, one too many for a
// uint16_t. The last case has two items of 0x8000 bytes: either fits alone, but the sum does not,
// so the limit has to hold for the running total.
INSTANTIATE_TEST_SUITE_P(
    Parser, MalformedDescriptor,
    testing::Values(
        MalformedCase{"truncated_short_item", concat({open_app, {0x26, 0xFF}})},
        MalformedCase{"truncated_four_byte_item", {0x07, 0x01, 0x02}},
        MalformedCase{"long_item_without_header", {0xFE}}, MalformedCase{"long_item_without_tag", {0xFE, 0x01}},
        MalformedCase{"truncated_long_item", {0xFE, 0x05, 0x10, 0x01}}, MalformedCase{"pop_without_push", {0xB4}},
        MalformedCase{"push_left_open", {0xA4}}, MalformedCase{"push_too_deep", concat({pushes(17), pops(17)})},
        MalformedCase{"end_without_collection", {0xC0}},
        MalformedCase{"collection_left_open", concat({open_app, bytes8, count(1), input})},
        MalformedCase{"report_id_zero", concat({open_app, id(0), close_col})},
        MalformedCase{"report_id_wider_than_a_byte", concat({open_app, {0x86, 0x00, 0x01}, close_col})},
        MalformedCase{"unnumbered_data_before_an_id",
                      concat({open_app, bytes8, count(1), input, id(1), count(1), input, close_col})},
        MalformedCase{
            "size_times_count_overflows",
            concat({open_app, {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF}, input, close_col})},
        MalformedCase{"report_longer_than_a_ushort_length",
                      concat({open_app, bytes8, {0x96, 0xFF, 0xFF}, input, close_col})},
        MalformedCase{"items_add_up_past_the_limit",
                      concat({open_app, bytes8, {0x96, 0x00, 0x80}, input, input, close_col})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Parser, TopLevelUsageAndCollections) {
  // A nested collection: usage from the first top-level one, every collection counted.
  const auto caps = hid_parse_report_descriptor(concat({open_app,
                                                        {0x09, 0x30, 0xA1, 0x00},
                                                        close_col,
                                                        close_col,
                                                        {0x0B, 0x02, 0x00, 0x0C, 0x00, 0xA1, 0x01},
                                                        close_col}));
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(caps->usage_page, 0x01);
  EXPECT_EQ(caps->usage, 0x05);
  // The application collection, the one nested in it and the second top-level one.
  EXPECT_EQ(caps->collections, 3);
  // A four-byte usage names its own page.
  const auto extended = hid_parse_report_descriptor(Bytes{0x0B, 0x05, 0x00, 0x01, 0x00, 0xA1, 0x01, 0xC0});
  // No usage page item comes first here, so the page can only come from the usage itself: bytes 05
  // 00 01 00 are 0x00010005, with page 1 in the high half and usage 5 in the low half.
  ASSERT_TRUE(extended.has_value());
  EXPECT_EQ(extended->usage_page, 0x01);
  EXPECT_EQ(extended->usage, 0x05);
}

} // namespace
