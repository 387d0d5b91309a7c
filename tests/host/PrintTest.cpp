// Print and its formatting engine: every directive, the status names, widths,
// line ends and text longer than the engine's buffer.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>

#include "tests/support/FakeFirmware.h"
#include "tests/support/ReferenceFormat.h"
#include "uefi/BootServices.h"
#include "uefi/Format.h"
#include "uefi/Print.h"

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

const UINTN kNativeBits = sizeof(EFI_STATUS) * 8;

// A sink that appends what the engine hands it to Text.
TEXT_SINK AppendTo(std::u16string *Text) {
  return {[](VOID *C, const CHAR16 *T) { *static_cast<std::u16string *>(C) += T; }, Text};
}

// Formats Format through the engine into Sink with statuses StatusBits wide,
// so that both kinds of firmware are seen in one host build; Values go to the
// directives in order.
VOID FormatValues(TEXT_SINK Sink, UINTN StatusBits, const char16_t *Format,
                  std::vector<UINTN> Values) {
  struct Source {
    std::vector<UINTN> Values;
    size_t Next = 0;
  } Taken{std::move(Values)};
  FORMAT_ARGUMENTS Arguments{[](VOID *C, FORMAT_ARGUMENT_KIND) {
                               auto *From = static_cast<Source *>(C);
                               return From->Values.at(From->Next++);
                             },
                             &Taken};
  if (StatusBits == 32) {
    FormatText<UINT32>(Sink, Format, Arguments);
  } else {
    FormatText<UINT64>(Sink, Format, Arguments);
  }
}

std::u16string FormatWith(UINTN StatusBits, const char16_t *Format, std::vector<UINTN> Values) {
  std::u16string Text;
  FormatValues(AppendTo(&Text), StatusBits, Format, std::move(Values));
  return Text;
}

std::u16string Widen(const std::string &Text) { return {Text.begin(), Text.end()}; }

// The names come from the fuzzers' independent model, not from a copy here.
TEST_F(PrintTest, StatusNamesCoverTheWholeTable) {
  for (UINTN Bits : {UINTN(32), kNativeBits}) {
    const UINTN ErrorBit = UINTN(1) << (Bits - 1);
    for (UINTN Code = 0; Code <= 5; ++Code) {
      EXPECT_EQ(FormatWith(Bits, u"%r", {Code}), Widen(reference::StatusText(Code, int(Bits))))
          << Code;
    }
    for (UINTN Code = 1; Code <= 33; ++Code) {
      const std::string Name = reference::StatusText(ErrorBit | Code, int(Bits));
      EXPECT_EQ(FormatWith(Bits, u"%r", {ErrorBit | Code}), Widen(Name)) << Code;
      EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(Name[0]))) << Code << " has a name";
    }
  }
  EXPECT_EQ(Printed([] { return Print(u"%r", EFI_NOT_FOUND); }), u"Not Found");
  EXPECT_EQ(Printed([] { return Print(u"%r", EFI_WARN_STALE_DATA); }), u"Warning Stale Data");
  EXPECT_EQ(Printed([] { return Print(u"%r", EFI_COMPROMISED_DATA); }), u"Compromised Data");
}

TEST_F(PrintTest, StatusesWithNoNameShowTheirValue) {
  struct Case {
    UINTN Bits;
    UINTN Status;
    const char16_t *Expected;
  };
  const UINTN Top32 = UINTN(1) << 31;
  std::vector<Case> Cases = {
      {32, 6, u"00000006"},  // past the last warning
      {32, 0x7FFF, u"00007FFF"},
      {32, 0x7FFFFFFF, u"7FFFFFFF"},
      {32, Top32, u"80000000"},  // error bit, low part 0
      {32, Top32 | 34, u"80000022"},  // past the last error
      {32, Top32 | 40, u"80000028"},
      {32, 0xFFFFFFFF, u"FFFFFFFF"},
  };
  if (kNativeBits == 64) {
    const UINTN Top64 = UINTN(1) << (kNativeBits - 1);
    Cases.insert(Cases.end(), {
        {64, 6, u"00000006"},
        {64, 0x7FFFFFFF, u"7FFFFFFF"},
        {64, Top32 | 14, u"8000000E"},  // a 32-bit error seen as a 64-bit status
        {64, Top64, u"8000000000000000"},
        {64, Top64 | 34, u"8000000000000022"},
        {64, Top64 | 40, u"8000000000000028"},
        {64, ~UINTN(0), u"FFFFFFFFFFFFFFFF"},
        // A 32-bit status keeps only its own bits, whatever lies above them.
        {32, ~UINTN(0) << 32 | Top32 | 14, u"Not Found"},
        {32, ~UINTN(0) << 32 | 40, u"00000028"},
    });
  }
  for (const Case &Each : Cases) {
    EXPECT_EQ(FormatWith(Each.Bits, u"%r", {Each.Status}), Each.Expected)
        << Each.Bits << "-bit " << Each.Status;
  }
  // Print itself uses the native width.
  EXPECT_EQ(Printed([] { return Print(u"%r", EfiError(40)); }),
            kNativeBits == 64 ? u"8000000000000028" : u"80000028");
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

// PrintText hands its text over as it stands, in one write, however long:
// a "%" is no directive and takes no argument, a lone LF gets no CR.
TEST_F(PrintTest, PrintTextWritesItsTextAsItStands) {
  const std::u16string Long = std::u16string(200, u'a') + u"%d\n";
  const char16_t *Cases[] = {u"100%", u"%d %r %2X %%", u"%", u"a\nb", u"\n",
                             u"\r",   u"\r\n",         u"50%\n", Long.c_str()};
  for (const char16_t *Text : Cases) {
    const size_t Before = Firmware.Writes().size();
    PrintText(Text);
    ASSERT_EQ(Firmware.Writes().size(), Before + 1) << Narrow(Text);
    EXPECT_EQ(Firmware.Writes().back(), Text) << Narrow(Text);
  }
}

TEST_F(PrintTest, EmptyTextWritesNothing) {
  EXPECT_EQ(Print(u""), 0u);
  EXPECT_TRUE(Firmware.Writes().empty());
}

// The contract's buffer is 128 characters, written out here rather than taken
// from the writer, so that a writer splitting one character early shows.
TEST(Print, LongTextGoesOutInPiecesOfExactlyTheBufferWithNothingLost) {
  constexpr size_t kBuffer = 128;
  // Text length (before the converted tail), and the writes it must take.
  const std::pair<size_t, size_t> Cases[] = {
      {kBuffer - 14, 1},  // with "-42Not Found\r\n" it is exactly 128
      {kBuffer - 13, 2},  // 129
      {2 * kBuffer - 14, 2},
      {2 * kBuffer - 13, 3},
      {3 * kBuffer + 5, 4},
  };
  for (const auto &[Length, Writes] : Cases) {
    FakeFirmware Firmware;
    std::u16string Format;
    for (size_t Index = 0; Index < Length; ++Index) Format += char16_t(u'a' + Index % 26);
    Format += u"%d%r\n";
    const std::u16string Expected = Format.substr(0, Length) + u"-42Not Found\r\n";

    EXPECT_EQ(Print(Format.c_str(), -42, EFI_NOT_FOUND), Expected.size());
    EXPECT_EQ(Firmware.Console(), Expected) << Length;
    ASSERT_EQ(Firmware.Writes().size(), Writes) << Expected.size() << " characters";
    for (size_t Index = 0; Index + 1 < Writes; ++Index) {
      EXPECT_EQ(Firmware.Writes()[Index].size(), kBuffer) << "piece " << Index;
    }
  }
}

// A plain run that starts just before the buffer's end: within the first
// characters, which go one at a time, or as many as those and fewer than the
// writer then copies a step (and, beside them, one more): it ends before the
// end, at it, or crosses it into a second piece, whole.
TEST(Print, APlainRunStartingJustBeforeTheBuffersEndIsSplitExactlyThere) {
  constexpr size_t kBuffer = 128;
  for (size_t Room : {1, 2, 3, 4, 5, 9, 10, 11, 12, 13, 14, 15}) {
    for (size_t Run : {Room - 1, Room, Room + 1, Room + 9}) {
      if (Run == 0) continue;
      FakeFirmware Firmware;
      // Two zero-filled hex values put the run's start Room characters before the end.
      const std::u16string Text = std::u16string(u"abcdefghijklmnopqrstuvwxyz").substr(0, Run);
      const std::u16string Format =
          u"%64X%" + Widen(std::to_string(kBuffer - Room - 64)) + u"X" + Text;
      const std::u16string Expected = std::u16string(kBuffer - Room, u'0') + Text;
      const std::string Name = std::to_string(Run) + " characters from " +
                               std::to_string(Room) + " before the end";
      EXPECT_EQ(Print(Format.c_str(), 0, 0), Expected.size()) << Name;
      EXPECT_EQ(Firmware.Console(), Expected) << Name;
      std::vector<size_t> Pieces;
      for (const std::u16string &Write : Firmware.Writes()) Pieces.push_back(Write.size());
      const std::vector<size_t> Split =
          Run <= Room ? std::vector<size_t>{kBuffer - Room + Run}
                      : std::vector<size_t>{kBuffer, Run - Room};
      EXPECT_EQ(Pieces, Split)
          << Name;
    }
  }
}

// The pieces the engine hands its sink for Format, with Values for its directives.
std::vector<size_t> PieceSizes(const std::u16string &Format, std::vector<UINTN> Values) {
  std::vector<size_t> Sizes;
  TEXT_SINK Sink{[](VOID *C, const CHAR16 *T) {
                   static_cast<std::vector<size_t> *>(C)->push_back(std::u16string(T).size());
                 },
                 &Sizes};
  FormatValues(Sink, kNativeBits, Format.c_str(), std::move(Values));
  return Sizes;
}

// Each way text reaches the buffer (a text run, a hex digit, a decimal's sign
// and digits, a status name) crossing the 128th character.
TEST(FormatEngine, EveryKindOfTextSplitsAtTheBuffersEnd) {
  const std::u16string Text127(127, u'a');
  const struct {
    std::u16string Format;
    std::vector<UINTN> Values;
    std::vector<size_t> Pieces;
    const char *Name;
  } Cases[] = {
      {Text127 + u"b", {}, {128}, "text run of 128"},
      {Text127 + u"bc", {}, {128, 1}, "text run of 129"},
      // The run starts after one character: the buffer's end falls within a
      // step of the copy, not at its end.
      {u"%d" + Text127 + u"bc", {7}, {128, 2}, "text run from mid-buffer"},
      {Text127 + u"%2X", {0xAB}, {128, 1}, "hex digits"},
      {Text127 + u"%d", {UINTN(UINT32(-5))}, {128, 1}, "sign and digits"},
      {Text127 + u"%d", {123}, {128, 2}, "decimal digits"},
      {Text127.substr(1) + u"%r", {EFI_NOT_FOUND}, {128, 7}, "status name"},
      {Text127 + u"\n", {}, {128, 1}, "line end"},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(PieceSizes(Case.Format, Case.Values), Case.Pieces) << Case.Name;
  }
}

// A run's first characters go one at a time and the rest in steps: a line
// end, a lone CR or a CR LF just before, at or after that change comes out as
// the reference has it, and so does the text after it.
TEST(FormatEngine, LineEndsWhereARunTurnsToStepsComeOutWhole) {
  const std::u16string Ends[] = {u"\n", u"\r\n", u"\r", u"\rx", u"\n\n", u"\r\r\n"};
  for (size_t Before = 7; Before <= 12; ++Before) {
    for (const std::u16string &End : Ends) {
      for (const std::u16string &Lead : {std::u16string(), std::u16string(u"%d")}) {
        std::u16string Format = Lead;
        Format.append(u"abcdefghijkl", Before).append(End).append(u"xyz%%tail");
        const std::vector<UINTN> Values(Lead.empty() ? 0 : 1, 5);
        std::u16string Text;
        FormatValues(AppendTo(&Text), kNativeBits, Format.c_str(), Values);
        reference::Formatted Expected;
        reference::Format(Format, {Values.begin(), Values.end()}, int(kNativeBits), Expected);
        EXPECT_EQ(Text, Expected.Text) << Before << " characters, then line end "
                                       << End.size() << (Lead.empty() ? "" : ", after %d");
      }
    }
  }
}

TEST(FormatEngine, NeverAsksForMoreArgumentsThanItsDirectives) {
  struct Counts {
    int Ints = 0;
    int Statuses = 0;
  } Seen;
  FORMAT_ARGUMENTS Arguments{[](VOID *C, FORMAT_ARGUMENT_KIND Kind) {
                               auto *Count = static_cast<Counts *>(C);
                               return UINTN(Kind == FormatArgumentInt ? ++Count->Ints
                                                                      : ++Count->Statuses);
                             },
                             &Seen};
  std::u16string Text;
  FormatText<EFI_STATUS>(AppendTo(&Text), u"%d %q %5d %2X %% %r %X %2r %", Arguments);
  EXPECT_EQ(Text, u"1 %q %5d 02 % Warning Unknown Glyph 3 %2r %");
  EXPECT_EQ(Seen.Ints, 3);
  EXPECT_EQ(Seen.Statuses, 1);
}

TEST(Print, NoConsoleMeansNoWrite) {
  // Print and PrintText before the tables are recorded, or with a table that has no console,
  // must neither fault nor write anywhere; it still counts what it formatted.
  FakeFirmware Firmware;
  Firmware.SystemTable.ConOut = nullptr;
  EXPECT_EQ(Print(u"%d\n", 5), 3u);
  gST = nullptr;
  EXPECT_EQ(Print(u"%d\n", 5), 3u);
  PrintText(u"%d\n");
  gST = &Firmware.SystemTable;
  Firmware.SystemTable.ConOut = nullptr;
  PrintText(u"%d\n");
  Firmware.SystemTable.ConOut = &Firmware.ConOut;
  EXPECT_TRUE(Firmware.Writes().empty());
}

}  // namespace
