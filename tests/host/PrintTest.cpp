// Print and its formatting engine: every directive, the status names, widths,
// line ends and text longer than the engine's buffer.
#include <gtest/gtest.h>

#include <climits>

#include "../../uefi/Format.h"
#include "../../uefi/Print.h"
#include "FakeFirmware.h"

namespace {

struct PrintCase {
  std::u16string Expected;
  std::function<UINTN()> Call;
};

class PrintTest : public ::testing::Test {
 protected:
  std::u16string Printed(const std::function<UINTN()> &Call) {
    const size_t Before = Firmware.Console().size();
    const UINTN Count = Call();
    std::u16string Text = Firmware.Console().substr(Before);
    EXPECT_EQ(Count, Text.size()) << "Print returns the characters it wrote";
    return Text;
  }
  FakeFirmware Firmware;
};

TEST_F(PrintTest, DecimalIsSignedWithNoFill) {
  const std::pair<int, const char16_t *> Cases[] = {
      {0, u"0"},         {7, u"7"},        {10, u"10"},
      {65535, u"65535"}, {-1, u"-1"},      {INT_MAX, u"2147483647"},
      {INT_MIN, u"-2147483648"},
  };
  for (const auto &[Value, Expected] : Cases) {
    const int Argument = Value;
    EXPECT_EQ(Printed([&] { return Print(u"%d", Argument); }), Expected) << Value;
  }
}

TEST_F(PrintTest, HexIsUppercaseAndZeroFilledToItsWidth) {
  const std::pair<PrintCase, const char *> Cases[] = {
      {{u"00", [] { return Print(u"%2X", 0); }}, "zero"},
      {{u"0A", [] { return Print(u"%2X", 0x0A); }}, "one digit"},
      {{u"FF", [] { return Print(u"%2X", 0xFF); }}, "two digits"},
      {{u"1AB", [] { return Print(u"%2X", 0x1AB); }}, "width is a minimum"},
      {{u"0", [] { return Print(u"%X", 0); }}, "no width"},
      {{u"00000ABC", [] { return Print(u"%8X", 0xABC); }}, "width 8"},
      {{u"00000ABC", [] { return Print(u"%08X", 0xABC); }}, "width 08"},
      {{u"FFFFFFFF", [] { return Print(u"%2X", -1); }}, "all 32 bits"},
      {{u"00AB01", [] { return Print(u"%2X%2X%2X", 0, 0xAB, 1); }}, "values run together"},
      {{std::u16string(63, u'0') + u"1", [] { return Print(u"%99999999999X", 1); }},
       "huge width is capped"},
  };
  for (const auto &[Case, Name] : Cases) EXPECT_EQ(Printed(Case.Call), Case.Expected) << Name;
}

TEST_F(PrintTest, StatusNamesCoverTheWholeTable) {
  const char16_t *const Warnings[] = {u"Success", u"Warning Unknown Glyph",
                                      u"Warning Delete Failure", u"Warning Write Failure",
                                      u"Warning Buffer Too Small", u"Warning Stale Data"};
  const char16_t *const Errors[] = {
      u"Load Error",       u"Invalid Parameter", u"Unsupported",
      u"Bad Buffer Size",  u"Buffer Too Small",  u"Not Ready",
      u"Device Error",     u"Write Protected",   u"Out of Resources",
      u"Volume Corrupt",   u"Volume Full",       u"No Media",
      u"Media changed",    u"Not Found",         u"Access Denied",
      u"No Response",      u"No mapping",        u"Time out",
      u"Not started",      u"Already started",   u"Aborted",
      u"ICMP Error",       u"TFTP Error",        u"Protocol Error",
      u"Incompatible Version", u"Security Violation", u"CRC Error",
      u"End of Media",     u"Reserved (29)",     u"Reserved (30)",
      u"End of File",      u"Invalid Language",  u"Compromised Data"};
  for (UINTN Code = 0; Code < 6; ++Code) {
    EXPECT_EQ(Printed([&] { return Print(u"%r", EFI_STATUS(Code)); }), Warnings[Code]) << Code;
  }
  for (UINTN Code = 1; Code <= 33; ++Code) {
    EXPECT_EQ(Printed([&] { return Print(u"%r", EfiError(Code)); }), Errors[Code - 1]) << Code;
  }
}

TEST_F(PrintTest, StatusesWithNoNameShowTheirValue) {
  const bool Wide = sizeof(EFI_STATUS) == 8;
  const std::pair<EFI_STATUS, std::u16string> Cases[] = {
      {6, u"00000006"},  // past the last warning
      {0x7FFF, u"00007FFF"},
      {0xFFFFFFFF & ~kEfiErrorBit, Wide ? u"FFFFFFFF" : u"7FFFFFFF"},
      {kEfiErrorBit, Wide ? u"8000000000000000" : u"80000000"},  // error bit, low part 0
      {EfiError(34), Wide ? u"8000000000000022" : u"80000022"},  // past the last error
      {EfiError(40), Wide ? u"8000000000000028" : u"80000028"},
      {~EFI_STATUS(0), Wide ? u"FFFFFFFFFFFFFFFF" : u"FFFFFFFF"},
  };
  for (const auto &[Status, Expected] : Cases) {
    const EFI_STATUS Argument = Status;
    EXPECT_EQ(Printed([&] { return Print(u"%r", Argument); }), Expected) << Status;
  }
}

TEST_F(PrintTest, LiteralsPercentAndUnknownDirectives) {
  const std::pair<PrintCase, const char *> Cases[] = {
      {{u"100%", [] { return Print(u"100%%"); }}, "percent"},
      {{u"%q", [] { return Print(u"%q"); }}, "unknown letter"},
      {{u"%5d|7", [] { return Print(u"%5d|%d", 7); }}, "width on a decimal takes no argument"},
      {{u"%2r", [] { return Print(u"%2r"); }}, "width on a status"},
      {{u"end %", [] { return Print(u"end %"); }}, "lone percent at the end"},
      {{u"end %12", [] { return Print(u"end %12"); }}, "width at the end"},
      {{u"\r\n", [] { return Print(u"\n"); }}, "line end"},
      {{u"a\r\nb\r\n", [] { return Print(u"a\r\nb\n"); }}, "CR LF stays one line end"},
      {{u"\r", [] { return Print(u"\r"); }}, "lone CR"},
      {{u"", [] { return Print(u""); }}, "empty"},
      {{u"This is [8]x[19]\r\n", [] { return Print(u"This is [%d]x[%d]\n", 8, 19); }},
       "size line"},
      {{u"Code[Not Found]\r\n", [] { return Print(u"Code[%r]\n", EFI_NOT_FOUND); }},
       "status line"},
  };
  for (const auto &[Case, Name] : Cases) EXPECT_EQ(Printed(Case.Call), Case.Expected) << Name;
}

TEST_F(PrintTest, OneCallIsOneWriteWhenItFits) {
  Print(u"This is [%d]x[%d]\n", 8, 19);
  Print(u"%2X", 0xAB);
  Print(u"%s", 1);  // unknown directive
  ASSERT_EQ(Firmware.Writes().size(), 3u);
  EXPECT_EQ(Firmware.Writes()[1], u"AB");
  EXPECT_EQ(Firmware.Writes()[2], u"%s");
}

TEST_F(PrintTest, EmptyTextWritesNothing) {
  Print(u"");
  EXPECT_TRUE(Firmware.Writes().empty());
}

TEST(Print, LongTextGoesOutInPiecesWithNothingLost) {
  for (UINTN Length : {kFormatBufferChars - 1, kFormatBufferChars, kFormatBufferChars + 1,
                       3 * kFormatBufferChars + 5}) {
    FakeFirmware Firmware;
    std::u16string Format;
    for (UINTN Index = 0; Index < Length; ++Index) Format += char16_t(u'a' + Index % 26);
    Format += u"%d%r\n";
    const std::u16string Expected = Format.substr(0, Length) + u"-42Not Found\r\n";

    EXPECT_EQ(Print(Format.c_str(), -42, EFI_NOT_FOUND), Expected.size());
    EXPECT_EQ(Firmware.Console(), Expected) << Length;
    EXPECT_EQ(Firmware.Writes().size(), (Expected.size() + kFormatBufferChars - 1) /
                                            kFormatBufferChars) << Length;
    for (const auto &Piece : Firmware.Writes()) EXPECT_LE(Piece.size(), kFormatBufferChars);
  }
}

TEST(FormatText, NeverAsksForMoreArgumentsThanItsDirectives) {
  struct Counts {
    int Ints = 0;
    int Statuses = 0;
  } Seen;
  FORMAT_ARGUMENTS Arguments{
      [](VOID *C) { return INT32(++static_cast<Counts *>(C)->Ints); },
      [](VOID *C) { return EFI_STATUS(++static_cast<Counts *>(C)->Statuses); }, &Seen};
  std::u16string Text;
  TEXT_SINK Sink{[](VOID *C, const CHAR16 *T) { *static_cast<std::u16string *>(C) += T; },
                 &Text};
  FormatText(Sink, u"%d %q %5d %2X %% %r %X %2r %", Arguments);
  EXPECT_EQ(Text, u"1 %q %5d 02 % Warning Unknown Glyph 3 %2r %");
  EXPECT_EQ(Seen.Ints, 3);
  EXPECT_EQ(Seen.Statuses, 1);
}

TEST(FormatText, NoConsoleMeansNoWrite) {
  // Print runs before the tables are recorded: it must not fault.
  EXPECT_EQ(Print(u"%d\n", 5), 3u);
}

}  // namespace
