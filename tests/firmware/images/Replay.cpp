// Makes exactly the OutputString calls GlyphDump makes for one expected
// answer (REPLAY_ANSWER_FILE), with their finished text from the build
// (ReplayAnswers.h): the same layer's start-up, then the console alone, no
// formatting and no font service. Started beside GlyphDump in the same boot,
// it is the floor of GlyphDump's cost: what the console itself costs for the
// same writes (make bench).
#include "ReplayAnswers.h"
#include "uefi/Print.h"
#include "uefi/ShellApplication.h"

namespace {

constexpr bool SameName(const char *A, const char *B) {
  while (*A != 0 && *A == *B) {
    ++A;
    ++B;
  }
  return *A == *B;
}

constexpr UINTN kAnswerCount = sizeof(kReplayAnswers) / sizeof(kReplayAnswers[0]);

constexpr UINTN AnswerIndex(const char *File) {
  UINTN Index = 0;
  while (Index < kAnswerCount && !SameName(kReplayAnswers[Index].File, File)) ++Index;
  return Index;
}

constexpr UINTN kAnswer = AnswerIndex(REPLAY_ANSWER_FILE);
static_assert(kAnswer < kAnswerCount, "ReplayAnswers.h has no answer " REPLAY_ANSWER_FILE);

int ReplayMain(int, CHAR16 **) {
  const REPLAY_ANSWER &Answer = kReplayAnswers[kAnswer];
  const UINT16 *const End = Answer.Writes + Answer.Count;
  for (const UINT16 *Write = Answer.Writes; Write != End; ++Write) {
    PrintText(Answer.Pieces[*Write]);
  }
  return 0;
}

}  // namespace

SHELL_APP_MAIN(ReplayMain)
