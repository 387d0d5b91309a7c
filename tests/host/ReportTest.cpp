// The glyph report for the images that show its layout rules.
#include <gtest/gtest.h>

#include <cstring>

#include "report/GlyphReport.h"
#include "tests/support/FakeFirmware.h"
#include "tests/support/SameText.h"

namespace {

// Each case pairs an image's size and pixels with the exact console text it must give, and the
// parameterised test runs the cases one by one through PrintGlyphReport. The FakeFirmware is built
// before the report is printed, because it holds the console that the text is read back from.
// Text, number of writes and pixel bytes are then checked, so a report that looks right but is
// written in other pieces, or that changes the image, still fails. A last test pins the order of
// the single writes for one pixel.
struct ReportCase {
  const char *Name;
  UINT16 Width;
  UINT16 Height;
  // Row by row, each pixel as blue, green, red, reserved. The report turns this into three blocks
  // per row: {00,10,FF} and {AB,00,01} print as 00AB, 1000 and FF01, and only the second has blue,
  // so the picture is a space and a star.
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Pixels;
  std::u16string Expected;
};

std::u16string Repeat(const std::u16string &Line, size_t Count) {
  std::u16string Out;
  for (size_t Index = 0; Index < Count; ++Index) Out += Line;
  return Out;
}

std::vector<ReportCase> Cases() {
  return {
      {"two by one", 2, 1, {{0x00, 0x10, 0xFF, 0x00}, {0xAB, 0x00, 0x01, 0x00}},
       u"This is [2]x[1]\r\n00AB   1000   FF01\r\n *\r\n"},
      {"height zero", 8, 0, {}, u"This is [8]x[0]\r\n"},
      {"width zero", 0, 2, {}, u"This is [0]x[2]\r\n      \r\n      \r\n\r\n\r\n"},
      {"blue alone decides the picture", 3, 1,
       {{0x00, 0x01, 0x00, 0xFF}, {0x00, 0x00, 0x80, 0xFF}, {0x00, 0xFF, 0xFF, 0xFF}},
       u"This is [3]x[1]\r\n000000   0100FF   0080FF\r\n   \r\n"},
      {"smallest blue is drawn", 1, 1, {{0x01, 0x00, 0x00, 0x00}},
       u"This is [1]x[1]\r\n01   00   00\r\n*\r\n"},
      {"reserved byte is not shown", 1, 1, {{0x00, 0x00, 0x00, 0xEE}},
       u"This is [1]x[1]\r\n00   00   00\r\n \r\n"},
      {"rows follow one another", 2, 2,
       {{0x11, 0x12, 0x13, 0}, {0x00, 0x22, 0x23, 0}, {0x00, 0x32, 0x33, 0}, {0x41, 0x42, 0x43, 0}},
       u"This is [2]x[2]\r\n1100   1222   1323\r\n0041   3242   3343\r\n* \r\n *\r\n"},
      {"rows step by the width, not the height", 3, 2,
       {{0x11, 0, 0, 0}, {0x00, 0, 0, 0}, {0x13, 0, 0, 0}, {0x00, 0, 0, 0}, {0x22, 0, 0, 0},
        {0x00, 0, 0, 0}},
       u"This is [3]x[2]\r\n110013   000000   000000\r\n002200   000000   000000\r\n"
       u"* *\r\n * \r\n"},
      {"widest width", 65535, 0, {}, u"This is [65535]x[0]\r\n"},
      {"tallest height", 0, 65535, {},
       u"This is [0]x[65535]\r\n" + Repeat(u"      \r\n", 65535) + Repeat(u"\r\n", 65535)},
  };
}

// A failing case is named, not dumped.
void PrintTo(const ReportCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportTest, PrintsExactlyTheReport) {
  // A copy, because the parameter is const and the image takes a plain pointer to its pixels.
  ReportCase Case = GetParam();
  const auto Original = Case.Pixels;
  EFI_IMAGE_OUTPUT Image{Case.Width, Case.Height, {Case.Pixels.data()}};
  FakeFirmware Firmware;

  PrintGlyphReport(&Image);

  EXPECT_TRUE(SameText(Case.Expected, Firmware.Console()));
  // One write per value and picture cell, four per row, one for the size line.
  const size_t Cells = size_t(Case.Width) * Case.Height;
  // For the two by one case this is 8 + 4 + 1 = 13 writes. The four per row are two gaps, the line
  // end after the values and the line end after the picture row.
  EXPECT_EQ(Firmware.Writes().size(), 4 * Cells + 4 * size_t(Case.Height) + 1);
  // An empty vector may have a null data pointer, which memcmp must not be given, so the images
  // without pixels stop at the first test.
  EXPECT_TRUE(Original.empty() || std::memcmp(Case.Pixels.data(), Original.data(),
                                              Original.size() * sizeof(Original[0])) == 0)
      << "the report only reads the image";
}

INSTANTIATE_TEST_SUITE_P(Images, ReportTest, ::testing::ValuesIn(Cases()),
                         [](const auto &Info) {
                           std::string Name = Info.param.Name;
                           // GoogleTest takes only letters, digits and underscores in a test name,
                           // so the spaces and commas of the case names are replaced.
                           for (char &C : Name) C = std::isalnum(C) ? C : '_';
                           return Name;
                         });

TEST(Report, WritesFollowTheFixedOrder) {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Pixels[] = {{0xAB, 0xCD, 0xEF, 0x00}};
  EFI_IMAGE_OUTPUT Image{1, 1, {Pixels}};
  FakeFirmware Firmware;
  PrintGlyphReport(&Image);
  // Nine writes, 4 + 4 + 1 by the count above: two digits of a value stay together, while gaps and
  // line ends go out on their own.
  const std::vector<std::u16string> Expected = {u"This is [1]x[1]\r\n", u"AB", u"   ", u"CD",
                                                u"   ", u"EF", u"\r\n", u"*", u"\r\n"};
  EXPECT_EQ(Firmware.Writes(), Expected);
}

}  // namespace
