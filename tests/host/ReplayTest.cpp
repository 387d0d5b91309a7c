// The bench's reference images against GlyphDump on the fake firmware. The
// replay (tests/firmware/images/Replay.cpp, built here for one expected
// answer) makes GlyphDump's OutputString calls for that answer with the same
// text, in the same order, and nothing else: it never locates the font
// service and frees nothing. The plain program (PlainGlyphDump.cpp) does all
// that GlyphDump does, in the same order: the same calls to the firmware with
// the same arguments, the same writes, the same pool given back, on that
// answer and on every other a firmware may give.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GlyphCases.h"
#include "ReplayAnswers.h"
#include "app/GlyphDump.h"
#include "tests/firmware/images/PlainGlyphDump.h"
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

// What the firmware answers: LocateProtocol's status, with the font service
// or without it, and then the font service's status and image (Pixels null: an
// image without a bitmap).
struct FIRMWARE_ANSWER {
  std::string Name;
  EFI_STATUS LocateStatus;
  bool GivesFont;
  EFI_STATUS GlyphStatus;
  bool GivesImage;
  UINT16 Width;
  UINT16 Height;
  const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixels;
};

// The firmware that gives the expected answer: a font service drawing the
// report's glyph, or none at all (U-Boot's) for the error line.
FIRMWARE_ANSWER AnswersFirmware() {
  if (const REPLAY_GLYPH *Drawn = Glyph()) {
    return {REPLAY_ANSWER_FILE,        EFI_SUCCESS,   true,          EFI_SUCCESS, true,
            Drawn->Width, Drawn->Height, Drawn->Pixels};
  }
  return {REPLAY_ANSWER_FILE, EFI_NOT_FOUND, false, EFI_SUCCESS, false, 0, 0, nullptr};
}

std::string Text(const CHAR16 *Text) { return Narrow(std::u16string(Text)); }
std::string Pointer(const VOID *Given) { return Given != nullptr ? "a pointer" : "null"; }

// One run of a program on a fake firmware that answers as told, and all that
// the program asked of it, in order: each write with its text, each firmware
// call with what it was handed, and what the program returned.
class TracedRun {
 public:
  explicit TracedRun(const FIRMWARE_ANSWER &Given) : mAnswer(Given) {
    gCurrent = this;
    mWrite = Firmware.ConOut.OutputString;
    Firmware.ConOut.OutputString = OutputString;
    mFreePool = Firmware.BootServices.FreePool;
    Firmware.BootServices.FreePool = FreePool;
    mFont.GetGlyph = GetGlyph;
    Firmware.OnLocateProtocol = [this](const EFI_GUID *Guid, VOID *Registration,
                                       VOID **Interface) {
      Trace.push_back(std::string("LocateProtocol(") +
                      (CompareGuid(*Guid, gEfiHiiFontProtocolGuid) ? "font" : "another") +
                      " GUID, registration " + Pointer(Registration) + ")");
      if (mAnswer.GivesFont) *Interface = &mFont;
      return mAnswer.LocateStatus;
    };
  }
  ~TracedRun() { gCurrent = nullptr; }
  TracedRun(const TracedRun &) = delete;
  TracedRun &operator=(const TracedRun &) = delete;

  std::vector<std::string> Run(int (*Main)(int, CHAR16 **)) {
    Trace.push_back("returned " + std::to_string(Main(0, nullptr)));
    return Trace;
  }

  FakeFirmware Firmware;
  std::vector<std::string> Trace;

 private:
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                        const CHAR16 *String) {
    gCurrent->Trace.push_back("OutputString \"" + Text(String) + "\"");
    return gCurrent->mWrite(This, String);
  }
  static EFI_STATUS EFIAPI GetGlyph(const EFI_HII_FONT_PROTOCOL *This, CHAR16 Char,
                                    const EFI_FONT_DISPLAY_INFO *StringInfo,
                                    EFI_IMAGE_OUTPUT **Blt, UINTN *Baseline) {
    TracedRun &Self = *gCurrent;
    Self.Trace.push_back("GetGlyph(" + std::string(This == &Self.mFont ? "the" : "another") +
                         " font, char " + std::to_string(Char) + ", info " +
                         Pointer(StringInfo) + ", *Blt " + Pointer(*Blt) + ", baseline " +
                         Pointer(Baseline) + ")");
    const FIRMWARE_ANSWER &Given = Self.mAnswer;
    if (Given.GivesImage) {
      EFI_IMAGE_OUTPUT Record{Given.Width, Given.Height, {nullptr}};
      if (Given.Pixels != nullptr) {
        Self.mBitmap = Self.Firmware.HandOut(
            Given.Pixels, size_t(Given.Width) * Given.Height * sizeof(*Given.Pixels));
        Record.Image.Bitmap = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(Self.mBitmap);
      }
      Self.mRecord = Self.Firmware.HandOut(&Record, sizeof(Record));
      *Blt = static_cast<EFI_IMAGE_OUTPUT *>(Self.mRecord);
    }
    return Given.GlyphStatus;
  }
  static EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
    TracedRun &Self = *gCurrent;
    const char *Which = Buffer == Self.mBitmap   ? "the bitmap"
                        : Buffer == Self.mRecord ? "the record"
                                                 : "another block";
    Self.Trace.push_back(std::string("FreePool(") + Which + ")");
    return Self.mFreePool(Buffer);
  }

  static TracedRun *gCurrent;
  FIRMWARE_ANSWER mAnswer;
  EFI_HII_FONT_PROTOCOL mFont{};
  VOID *mBitmap = nullptr;
  VOID *mRecord = nullptr;
  EFI_TEXT_STRING mWrite;
  EFI_FREE_POOL mFreePool;
};
TracedRun *TracedRun::gCurrent;

std::vector<std::string> Trace(int (*Main)(int, CHAR16 **), const FIRMWARE_ANSWER &Given) {
  TracedRun Run(Given);
  return Run.Run(Main);
}

// Fails at the first entry where Made departs from GlyphDump's, naming both.
void ExpectSameTrace(const std::vector<std::string> &Made,
                     const std::vector<std::string> &GlyphDumps, const std::string &What) {
  for (size_t Index = 0; Index < Made.size() || Index < GlyphDumps.size(); ++Index) {
    const std::string Ours = Index < Made.size() ? Made[Index] : "(nothing)";
    const std::string Theirs = Index < GlyphDumps.size() ? GlyphDumps[Index] : "(nothing)";
    ASSERT_EQ(Ours, Theirs) << What << ", step " << Index << " of GlyphDump's "
                            << GlyphDumps.size();
  }
}

std::vector<std::string> WritesOf(const std::vector<std::string> &Steps) {
  std::vector<std::string> Writes;
  for (const std::string &Step : Steps) {
    if (Step.rfind("OutputString ", 0) == 0 || Step.rfind("returned ", 0) == 0) {
      Writes.push_back(Step);
    }
  }
  return Writes;
}

// The bench's reference images, and whether each makes GlyphDump's calls to
// the firmware as well as its writes.
const struct {
  const char *Name;
  int (*Main)(int, CHAR16 **);
  bool CallsTheFirmware;
} kReferenceImages[] = {
    {"the replay", ShellAppMain, false},
    {"the plain program", PlainGlyphDumpMain, true},
};

TEST(BenchImages, MakeGlyphDumpsWritesForTheAnswer) {
  const std::vector<std::string> GlyphDumps = Trace(GlyphDumpMain, AnswersFirmware());
  ASSERT_GT(GlyphDumps.size(), 1u);
  EXPECT_EQ(Answer().Count + 1, WritesOf(GlyphDumps).size());
  for (const auto &Image : kReferenceImages) {
    const std::vector<std::string> Expected =
        Image.CallsTheFirmware ? GlyphDumps : WritesOf(GlyphDumps);
    ExpectSameTrace(Trace(Image.Main, AnswersFirmware()), Expected,
                    std::string(Image.Name) + " on " + REPLAY_ANSWER_FILE);
  }
}

// Every status the layer names, and some it does not: the error bit alone,
// codes past the list and the widest values.
#define STATUS_VALUE(Constant, Value, Name) Value,
#define RESERVED_VALUE(Value, Name) Value,
const EFI_STATUS kStatuses[] = {EFI_STATUS_LIST(STATUS_VALUE, RESERVED_VALUE) EfiError(0),
                                EfiError(34), EfiError(40), 6, kEfiErrorBit - 1,
                                ~EFI_STATUS(0)};
#undef STATUS_VALUE
#undef RESERVED_VALUE

std::vector<FIRMWARE_ANSWER> FirmwareAnswers() {
  std::vector<FIRMWARE_ANSWER> Answers;
  for (const GLYPH_CASE &Case : kGlyphCases) {
    Answers.push_back({Narrow(Case.Name), EFI_SUCCESS, true, Case.Status, Case.GivesImage,
                       Case.Width, Case.Height, Case.Pixels});
  }
  for (EFI_STATUS Status : kStatuses) {
    const std::string Value = std::to_string(Status);
    Answers.push_back({"locate " + Value + " with the font", Status, true, EFI_SUCCESS, false, 0,
                       0, nullptr});
    Answers.push_back({"locate " + Value + " without it", Status, false, EFI_SUCCESS, false, 0,
                       0, nullptr});
    Answers.push_back({"no glyph, " + Value, EFI_SUCCESS, true, Status, false, 0, 0, nullptr});
  }
  Answers.push_back({"pixels without a bitmap", EFI_SUCCESS, true, EFI_SUCCESS, true, 2, 1,
                     nullptr});
  return Answers;
}

TEST(PlainGlyphDump, DoesAsGlyphDumpOnEveryFirmwareAnswer) {
  for (const FIRMWARE_ANSWER &Given : FirmwareAnswers()) {
    ExpectSameTrace(Trace(PlainGlyphDumpMain, Given), Trace(GlyphDumpMain, Given), Given.Name);
  }
}

}  // namespace
