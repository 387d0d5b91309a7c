// The entry routine against a fake firmware: locating the font service, the
// glyph request, the report, and returning the image to the pool.
#include <gtest/gtest.h>

#include "GlyphCases.h"
#include "app/GlyphDump.h"
#include "tests/support/FakeFirmware.h"

namespace {

// The start of the error line; each test appends the status text and the closing bracket with its
// line end.
const std::u16string kLocateError = u"Error when LocateProtocol gEfiHiiFontProtocolGuid. Code[";

// A font service that answers the glyph request as a test tells it to, and
// records how it was asked.
struct FakeFont {
  // Zeroed, so every service of the protocol except GetGlyph is a null pointer.
  EFI_HII_FONT_PROTOCOL Protocol{};
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_IMAGE_OUTPUT *Answer = nullptr;

  int Calls = 0;
  const EFI_HII_FONT_PROTOCOL *This = nullptr;
  CHAR16 Char = 0;
  // This and the next two start at 1 rather than null because the test expects null to be passed:
  // a value that was never recorded cannot then pass for the right one.
  const EFI_FONT_DISPLAY_INFO *StringInfo = reinterpret_cast<const EFI_FONT_DISPLAY_INFO *>(1);
  EFI_IMAGE_OUTPUT *BltOnEntry = reinterpret_cast<EFI_IMAGE_OUTPUT *>(1);
  UINTN *Baseline = reinterpret_cast<UINTN *>(1);

  // GetGlyph is a plain function without an object of its own and finds the fake through this
  // pointer, so one FakeFont at a time can be served.
  static FakeFont *Current;
  FakeFont() {
    Protocol.GetGlyph = GetGlyph;
    Current = this;
  }
  ~FakeFont() { Current = nullptr; }
  // A copy would not register itself in Current, yet its destructor would clear the pointer while
  // the original is still in use.
  FakeFont(const FakeFont &) = delete;
  FakeFont &operator=(const FakeFont &) = delete;

  static EFI_STATUS EFIAPI GetGlyph(const EFI_HII_FONT_PROTOCOL *This, CHAR16 Char,
                                    const EFI_FONT_DISPLAY_INFO *StringInfo,
                                    EFI_IMAGE_OUTPUT **Blt, UINTN *Baseline) {
    FakeFont *Self = Current;
    ++Self->Calls;
    Self->This = This;
    Self->Char = Char;
    Self->StringInfo = StringInfo;
    // Read before the answer overwrites it, so the test sees what the caller had put there.
    Self->BltOnEntry = *Blt;
    Self->Baseline = Baseline;
    *Blt = Self->Answer;
    // The answer is stored whatever the status is, so a test can pair an error or a warning with
    // an image, or success with none.
    return Self->Status;
  }
};
FakeFont *FakeFont::Current;

// What LocateProtocol was asked.
struct LocateCall {
  const EFI_GUID *Guid = nullptr;
  // Starts at 1 for the same reason as FakeFont's fields: null is the value the test expects.
  VOID *Registration = reinterpret_cast<VOID *>(1);
};

// Makes Firmware answer LocateProtocol with Status and, unless told otherwise,
// Font's interface.
void ServeFont(FakeFirmware &Firmware, FakeFont &Font, EFI_STATUS Status = EFI_SUCCESS,
               bool WithInterface = true, LocateCall *Seen = nullptr) {
  // Font is captured by reference and Seen as a bare pointer, so both must live as long as the
  // handler may be called.
  Firmware.OnLocateProtocol = [&Font, Status, WithInterface, Seen](
                                  const EFI_GUID *Guid, VOID *Registration, VOID **Interface) {
    if (Seen != nullptr) *Seen = LocateCall{Guid, Registration};
    // Otherwise the caller's variable is left untouched, not set to null.
    if (WithInterface) *Interface = &Font.Protocol;
    return Status;
  };
}

// A glyph record and its bitmap from the fake's pool, as a font service hands
// them out; no bitmap when Pixels is null.
EFI_IMAGE_OUTPUT *PoolGlyph(FakeFirmware &Firmware, UINT16 Width, UINT16 Height,
                            const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixels) {
  // The bitmap is handed out before the record, because the record's bytes must already hold the
  // bitmap's address when they are handed out in turn.
  EFI_IMAGE_OUTPUT Record{Width, Height, {nullptr}};
  if (Pixels != nullptr) {
    Record.Image.Bitmap = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(
        Firmware.HandOut(Pixels, size_t(Width) * Height * sizeof(*Pixels)));
  }
  return static_cast<EFI_IMAGE_OUTPUT *>(Firmware.HandOut(&Record, sizeof(Record)));
}

// Each pixel is blue, green, red, reserved. The blues 00 and AB give "00AB", the greens "1000" and
// the reds "FF01"; only the second blue is not zero, so the picture is a space and a star.
const EFI_GRAPHICS_OUTPUT_BLT_PIXEL kTwoByOne[] = {{0x00, 0x10, 0xFF, 0}, {0xAB, 0x00, 0x01, 0}};
const char *const kTwoByOneReport = "This is [2]x[1]\r\n00AB   1000   FF01\r\n *\r\n";

// One run's firmware and font service; each run has its own, never a second
// one beside it.
struct FlowRun {
  std::string Console() const { return Narrow(Firmware.Console()); }

  FakeFirmware Firmware;
  FakeFont Font;
};

// A test of one run.
class FlowTest : public ::testing::Test, protected FlowRun {};

// Every locate answer that gives no font to ask: an error or a warning, with
// an interface or without, and success without one.
TEST(Flow, LocateFailuresPrintOneLineAndStop) {
  const bool Wide = sizeof(EFI_STATUS) == 8;
  const struct {
    EFI_STATUS Status;
    std::u16string Name;
    std::vector<bool> WithInterface;
  } Cases[] = {
      {EFI_NOT_FOUND, u"Not Found", {true, false}},
      {EfiError(40), Wide ? u"8000000000000028" : u"80000028", {true, false}},
      // A warning is no success here.
      {EFI_WARN_UNKNOWN_GLYPH, u"Warning Unknown Glyph", {true, false}},
      {EFI_WARN_STALE_DATA, u"Warning Stale Data", {true, false}},
      {EFI_ACCESS_DENIED, u"Access Denied", {true, false}},
      {6, u"00000006", {true, false}},
      // Success without an interface is a failure too.
      {EFI_SUCCESS, u"Success", {false}},
  };
  for (const auto &Case : Cases) {
    for (bool WithInterface : Case.WithInterface) {
      FlowRun Run;
      ServeFont(Run.Firmware, Run.Font, Case.Status, WithInterface);
      EXPECT_EQ(GlyphDumpMain(0, nullptr), 0);
      EXPECT_EQ(Run.Firmware.Console(), kLocateError + Case.Name + u"]\r\n")
          << Narrow(Case.Name) << (WithInterface ? " with" : " without") << " an interface";
      EXPECT_EQ(Run.Firmware.Writes().size(), 1u);
      EXPECT_EQ(Run.Font.Calls, 0);
      EXPECT_TRUE(Run.Firmware.FreedPool.empty());
    }
  }
}

TEST_F(FlowTest, AsksForZInTheDefaultFontAndPrintsTheReport) {
  LocateCall Located;
  ServeFont(Firmware, Font, EFI_SUCCESS, true, &Located);
  Font.Answer = PoolGlyph(Firmware, 2, 1, kTwoByOne);
  EXPECT_EQ(GlyphDumpMain(0, nullptr), 0);

  // Fatal, unlike the checks after it, because the next line dereferences the pointer.
  ASSERT_NE(Located.Guid, nullptr);
  EXPECT_TRUE(CompareGuid(*Located.Guid, gEfiHiiFontProtocolGuid));
  EXPECT_EQ(Located.Registration, nullptr);
  EXPECT_EQ(Font.Calls, 1);
  EXPECT_EQ(Font.This, &Font.Protocol);
  EXPECT_EQ(Font.Char, 0x005A);
  EXPECT_EQ(Font.StringInfo, nullptr);
  EXPECT_EQ(Font.BltOnEntry, nullptr);
  EXPECT_EQ(Font.Baseline, nullptr);
  EXPECT_EQ(Console(), kTwoByOneReport);
}

// Every answer of the shared glyph cases: its text, and the pool given back
// whole, the bitmap before the record that points to it (an empty image has
// no bitmap to give back).
TEST(Flow, GlyphAnswersGiveTheirTextAndThePoolBackInOrder) {
  for (const GLYPH_CASE &Case : kGlyphCases) {
    FlowRun Run;
    ServeFont(Run.Firmware, Run.Font);
    Run.Font.Status = Case.Status;
    std::vector<VOID *> GivenBack;
    if (Case.GivesImage) {
      Run.Font.Answer = PoolGlyph(Run.Firmware, Case.Width, Case.Height, Case.Pixels);
      if (Case.Pixels != nullptr) GivenBack.push_back(Run.Font.Answer->Image.Bitmap);
      GivenBack.push_back(Run.Font.Answer);
    }
    EXPECT_EQ(GlyphDumpMain(0, nullptr), 0);
    EXPECT_EQ(Run.Firmware.Console(), Case.Text) << Narrow(Case.Name);
    EXPECT_EQ(Run.Firmware.FreedPool, GivenBack) << Narrow(Case.Name);
  }
}

TEST_F(FlowTest, NoImageGivesTheGlyphErrorLine) {
  ServeFont(Firmware, Font);
  Font.Status = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(GlyphDumpMain(0, nullptr), 0);
  EXPECT_EQ(Console(), "Error when GetGlyph. Code[Out of Resources]\r\n");
  EXPECT_TRUE(Firmware.FreedPool.empty());
}

// Two by one means two pixels, so a null bitmap makes the image unusable. The line still shows the
// service's own status, "Success", and the record still goes back to the pool.
TEST_F(FlowTest, PixelsWithoutABitmapCountAsNoImage) {
  ServeFont(Firmware, Font);
  EFI_IMAGE_OUTPUT *Glyph = PoolGlyph(Firmware, 2, 1, nullptr);
  Font.Answer = Glyph;
  EXPECT_EQ(GlyphDumpMain(0, nullptr), 0);
  EXPECT_EQ(Console(), "Error when GetGlyph. Code[Success]\r\n");
  EXPECT_EQ(Firmware.FreedPool, std::vector<VOID *>{Glyph});
}

TEST(Flow, ArgumentsChangeNothing) {
  char16_t One[] = u"GlyphDump.efi", Two[] = u"-x", Three[] = u"Y";
  CHAR16 *Argv[] = {One, Two, Three, nullptr};
  std::vector<std::string> Outputs;
  // With a count of 0 the argument vector is null as well, so reading even the program's name
  // would fail.
  for (int Argc : {0, 1, 3}) {
    FlowRun Run;
    Run.Font.Answer = PoolGlyph(Run.Firmware, 2, 1, kTwoByOne);
    ServeFont(Run.Firmware, Run.Font);
    EXPECT_EQ(GlyphDumpMain(Argc, Argc == 0 ? nullptr : Argv), 0);
    EXPECT_EQ(Run.Font.Char, u'Z');
    Outputs.push_back(Run.Console());
  }
  // Comparing the list as a whole also shows that each of the three runs printed the full report.
  EXPECT_EQ(Outputs, std::vector<std::string>(3, kTwoByOneReport));
}

}  // namespace
