// The replay image (tests/firmware/images/Replay.cpp), built here for one
// expected answer, against GlyphDump on the firmware that gives that answer:
// the same OutputString calls with the same text, in the same order; it never
// locates the font service and frees nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "ReplayAnswers.h"
#include "app/GlyphDump.h"
#include "tests/support/FakeFirmware.h"
#include "uefi/ShellApplication.h"

namespace {

const REPLAY_ANSWER &Answer() {
  for (const REPLAY_ANSWER &Each : kReplayAnswers) {
    if (std::strcmp(Each.File, REPLAY_ANSWER_FILE) == 0) return Each;
  }
  ADD_FAILURE() << "ReplayAnswers.h has no " REPLAY_ANSWER_FILE;
  return kReplayAnswers[0];
}

// The glyph of the answer's report, or null for an error line.
const REPLAY_GLYPH *Glyph() {
  for (const REPLAY_GLYPH &Each : kReplayGlyphs) {
    if (std::strcmp(Each.File, REPLAY_ANSWER_FILE) == 0) return &Each;
  }
  return nullptr;
}

// Hands GlyphDump the glyph as a font service does, from the pool.
EFI_HII_FONT_PROTOCOL gFont;
FakeFirmware *gServing;
EFI_STATUS EFIAPI GetGlyph(const EFI_HII_FONT_PROTOCOL *, CHAR16, const EFI_FONT_DISPLAY_INFO *,
                           EFI_IMAGE_OUTPUT **Blt, UINTN *) {
  const REPLAY_GLYPH &Drawn = *Glyph();
  EFI_IMAGE_OUTPUT Record{Drawn.Width, Drawn.Height, {nullptr}};
  Record.Image.Bitmap = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(gServing->HandOut(
      Drawn.Pixels, size_t(Drawn.Width) * Drawn.Height * sizeof(*Drawn.Pixels)));
  *Blt = static_cast<EFI_IMAGE_OUTPUT *>(gServing->HandOut(&Record, sizeof(Record)));
  return EFI_SUCCESS;
}

// GlyphDump's writes where the firmware answers as the expected answer says:
// with a font service drawing the report's glyph, or with none (the fake's
// LocateProtocol finds nothing) for the error line.
std::vector<std::u16string> GlyphDumpWrites() {
  FakeFirmware Firmware;
  if (Glyph() != nullptr) {
    gServing = &Firmware;
    gFont.GetGlyph = GetGlyph;
    Firmware.OnLocateProtocol = [](const EFI_GUID *, VOID *, VOID **Interface) {
      *Interface = &gFont;
      return EFI_SUCCESS;
    };
  }
  EXPECT_EQ(GlyphDumpMain(0, nullptr), 0);
  EXPECT_EQ(Firmware.FreedPool.size(), Glyph() != nullptr ? 2u : 0u);
  gServing = nullptr;
  return Firmware.Writes();
}

TEST(Replay, MakesGlyphDumpsWritesAndNothingElse) {
  const std::vector<std::u16string> Expected = GlyphDumpWrites();
  ASSERT_FALSE(Expected.empty());
  EXPECT_EQ(Answer().Count, Expected.size());

  FakeFirmware Firmware;
  int Located = 0;
  Firmware.OnLocateProtocol = [&Located](const EFI_GUID *, VOID *, VOID **) {
    ++Located;
    return EFI_NOT_FOUND;
  };
  EXPECT_EQ(ShellAppMain(0, nullptr), 0);
  EXPECT_EQ(Located, 0);
  EXPECT_TRUE(Firmware.FreedPool.empty());
  const std::vector<std::u16string> &Replayed = Firmware.Writes();
  ASSERT_EQ(Replayed.size(), Expected.size());
  for (size_t Index = 0; Index < Expected.size(); ++Index) {
    ASSERT_EQ(Replayed[Index], Expected[Index])
        << "write " << Index << ": \"" << Narrow(Replayed[Index]) << "\", GlyphDump's \""
        << Narrow(Expected[Index]) << "\"";
  }
}

}  // namespace
