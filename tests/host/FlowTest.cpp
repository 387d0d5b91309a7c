// The entry routine against a fake firmware: locating the font service, the
// glyph request, the report, and returning the image to the pool.
#include <gtest/gtest.h>

#include "../../app/GlyphDump.h"
#include "FakeFirmware.h"

namespace {

const std::u16string kLocateError = u"Error when LocateProtocol gEfiHiiFontProtocolGuid. Code[";

// A font service that answers the glyph request as a test tells it to.
struct FakeFont {
  EFI_HII_FONT_PROTOCOL Protocol{};
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_IMAGE_OUTPUT *Answer = nullptr;

  int Calls = 0;
  const EFI_HII_FONT_PROTOCOL *This = nullptr;
  CHAR16 Char = 0;
  const EFI_FONT_DISPLAY_INFO *StringInfo = reinterpret_cast<const EFI_FONT_DISPLAY_INFO *>(1);
  EFI_IMAGE_OUTPUT *BltOnEntry = reinterpret_cast<EFI_IMAGE_OUTPUT *>(1);

  static FakeFont *Current;
  FakeFont() {
    Protocol.GetGlyph = GetGlyph;
    Current = this;
  }
  static EFI_STATUS EFIAPI GetGlyph(const EFI_HII_FONT_PROTOCOL *This, CHAR16 Char,
                                    const EFI_FONT_DISPLAY_INFO *StringInfo,
                                    EFI_IMAGE_OUTPUT **Blt, UINTN *) {
    FakeFont *Self = Current;
    ++Self->Calls;
    Self->This = This;
    Self->Char = Char;
    Self->StringInfo = StringInfo;
    Self->BltOnEntry = *Blt;
    *Blt = Self->Answer;
    return Self->Status;
  }
};
FakeFont *FakeFont::Current;

// Makes Firmware answer LocateProtocol with Font's interface and Status.
void ServeFont(FakeFirmware &Firmware, FakeFont &Font, EFI_STATUS Status = EFI_SUCCESS) {
  Firmware.OnLocateProtocol = [&Font, Status](const EFI_GUID *, VOID *, VOID **Interface) {
    *Interface = &Font.Protocol;
    return Status;
  };
}

class FlowTest : public ::testing::Test {
 protected:
  void ProvideFont(EFI_STATUS Status = EFI_SUCCESS, bool NullInterface = false) {
    Firmware.OnLocateProtocol = [this, Status, NullInterface](const EFI_GUID *Guid,
                                                              VOID *Registration,
                                                              VOID **Interface) {
      LocatedGuid = Guid;
      LocatedRegistration = Registration;
      if (!NullInterface) *Interface = &Font.Protocol;
      return Status;
    };
  }
  std::string Console() { return Narrow(Firmware.Console()); }

  FakeFirmware Firmware;
  FakeFont Font;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Pixels[2] = {{0x00, 0x10, 0xFF, 0}, {0xAB, 0x00, 0x01, 0}};
  EFI_IMAGE_OUTPUT Glyph{2, 1, {Pixels}};
  const EFI_GUID *LocatedGuid = nullptr;
  VOID *LocatedRegistration = reinterpret_cast<VOID *>(1);
};

const char *const kTwoByOneReport = "This is [2]x[1]\r\n00AB   1000   FF01\r\n *\r\n";

TEST_F(FlowTest, LocateFailuresPrintOneLineAndStop) {
  const bool Wide = sizeof(EFI_STATUS) == 8;
  const std::pair<EFI_STATUS, std::u16string> Cases[] = {
      {EFI_NOT_FOUND, u"Not Found"},
      {EfiError(40), Wide ? u"8000000000000028" : u"80000028"},
      {EFI_WARN_UNKNOWN_GLYPH, u"Warning Unknown Glyph"},  // a warning is no success here
      {EFI_WARN_STALE_DATA, u"Warning Stale Data"},
      {EFI_ACCESS_DENIED, u"Access Denied"},
      {6, u"00000006"},
  };
  for (const auto &[Status, Name] : Cases) {
    FakeFirmware Local;
    FakeFont LocalFont;
    ServeFont(Local, LocalFont, Status);
    EXPECT_EQ(GlyphDumpMain(0, nullptr), 0);
    EXPECT_EQ(Local.Console(), kLocateError + Name + u"]\r\n") << Narrow(Name);
    EXPECT_EQ(Local.Writes().size(), 1u);
    EXPECT_EQ(LocalFont.Calls, 0);
    EXPECT_TRUE(Local.FreedPool.empty());
  }
}

TEST_F(FlowTest, SuccessWithoutAnInterfaceIsAFailureToo) {
  ProvideFont(EFI_SUCCESS, /*NullInterface=*/true);
  EXPECT_EQ(GlyphDumpMain(0, nullptr), 0);
  EXPECT_EQ(Firmware.Console(), kLocateError + u"Success]\r\n");
  EXPECT_EQ(Font.Calls, 0);
}

TEST_F(FlowTest, AsksForZInTheDefaultFontAndPrintsTheReport) {
  ProvideFont();
  Font.Answer = &Glyph;
  EXPECT_EQ(GlyphDumpMain(0, nullptr), 0);

  ASSERT_NE(LocatedGuid, nullptr);
  EXPECT_TRUE(CompareGuid(*LocatedGuid, gEfiHiiFontProtocolGuid));
  EXPECT_EQ(LocatedRegistration, nullptr);
  EXPECT_EQ(Font.Calls, 1);
  EXPECT_EQ(Font.This, &Font.Protocol);
  EXPECT_EQ(Font.Char, 0x005A);
  EXPECT_EQ(Font.StringInfo, nullptr);
  EXPECT_EQ(Font.BltOnEntry, nullptr);
  EXPECT_EQ(Console(), kTwoByOneReport);
}

TEST_F(FlowTest, ReturnsBitmapThenRecordToThePool) {
  ProvideFont();
  Font.Answer = &Glyph;
  GlyphDumpMain(0, nullptr);
  const std::vector<VOID *> Expected = {Pixels, &Glyph};
  EXPECT_EQ(Firmware.FreedPool, Expected);
}

TEST_F(FlowTest, AnImageGetsItsReportWhateverTheStatus) {
  for (EFI_STATUS Status : {EFI_WARN_UNKNOWN_GLYPH, EFI_NOT_FOUND}) {
    FakeFirmware Local;
    FakeFont LocalFont;
    LocalFont.Status = Status;
    LocalFont.Answer = &Glyph;
    ServeFont(Local, LocalFont);
    EXPECT_EQ(GlyphDumpMain(0, nullptr), 0);
    EXPECT_EQ(Narrow(Local.Console()), kTwoByOneReport) << Status;
    EXPECT_EQ(Local.FreedPool.size(), 2u);
  }
}

TEST_F(FlowTest, NoImageGivesTheGlyphErrorLine) {
  ProvideFont();
  Font.Status = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(GlyphDumpMain(0, nullptr), 0);
  EXPECT_EQ(Console(), "Error when GetGlyph. Code[Out of Resources]\r\n");
  EXPECT_TRUE(Firmware.FreedPool.empty());
}

TEST_F(FlowTest, PixelsWithoutABitmapCountAsNoImage) {
  ProvideFont();
  Glyph.Image.Bitmap = nullptr;
  Font.Answer = &Glyph;
  Font.Status = EFI_SUCCESS;
  EXPECT_EQ(GlyphDumpMain(0, nullptr), 0);
  EXPECT_EQ(Console(), "Error when GetGlyph. Code[Success]\r\n");
  EXPECT_EQ(Firmware.FreedPool, std::vector<VOID *>{&Glyph});
}

TEST_F(FlowTest, AnEmptyImageHasNoBitmapToFree) {
  ProvideFont();
  EFI_IMAGE_OUTPUT Empty{8, 0, {nullptr}};
  Font.Answer = &Empty;
  EXPECT_EQ(GlyphDumpMain(0, nullptr), 0);
  EXPECT_EQ(Console(), "This is [8]x[0]\r\n");
  EXPECT_EQ(Firmware.FreedPool, std::vector<VOID *>{&Empty});
}

TEST_F(FlowTest, ArgumentsChangeNothing) {
  char16_t One[] = u"GlyphDump.efi", Two[] = u"-x", Three[] = u"Y";
  CHAR16 *Argv[] = {One, Two, Three, nullptr};
  std::vector<std::string> Outputs;
  for (int Argc : {0, 1, 3}) {
    FakeFirmware Local;
    FakeFont LocalFont;
    LocalFont.Answer = &Glyph;
    ServeFont(Local, LocalFont);
    EXPECT_EQ(GlyphDumpMain(Argc, Argc == 0 ? nullptr : Argv), 0);
    EXPECT_EQ(LocalFont.Char, u'Z');
    Outputs.push_back(Narrow(Local.Console()));
  }
  EXPECT_EQ(Outputs, std::vector<std::string>(3, kTwoByOneReport));
}

}  // namespace
