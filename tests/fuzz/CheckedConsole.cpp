/*
 * Compares text with one expected string as its pieces arrive and aborts at the first difference.
 * Expect resets a shared cursor, and Take moves it on, called directly or through the console that
 * Install puts into gST. CheckComplete then requires the cursor to be at the end, so each text
 * needs its own Expect first.
 */
#include "tests/fuzz/CheckedConsole.h"

#include <cstdio>
#include <cstdlib>

#include "uefi/BootServices.h"

namespace checked_console {
namespace {

// The contract's buffer, written out here rather than taken from the writer.
constexpr size_t kPieceChars = 128;

const CHAR16 *gExpected;
size_t gLength;
size_t gAt;
bool gOneCall;
bool gHadShortPiece;

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL gConOut;
EFI_SYSTEM_TABLE gSystemTable;

[[noreturn]] void Fault(const char *What) {
  (void)std::fprintf(stderr, "checked console: %s at character %zu of %zu expected\n", What, gAt,
                     gLength);
  std::abort();
}

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *String) {
  Take(String);
  return EFI_SUCCESS;
}

}  // namespace

void Expect(const CHAR16 *Text, size_t Length, bool OneCall) {
  gExpected = Text;
  gLength = Length;
  gAt = 0;
  gOneCall = OneCall;
  gHadShortPiece = false;
}

void Take(const CHAR16 *Piece) {
  if (gOneCall && gHadShortPiece) Fault("a piece after one that did not fill the buffer");
  size_t Size = 0;
  for (; Piece[Size] != 0; ++Size) {
    if (Size == kPieceChars) Fault("a piece longer than the buffer");
    // The end is tested first, so that gExpected is never read at gLength.
    if (gAt + Size == gLength || Piece[Size] != gExpected[gAt + Size]) {
      gAt += Size;
      Fault("text that differs from the model's");
    }
  }
  if (Size == 0) Fault("an empty piece");
  // A piece of 128 may have a successor, one of 127 must be the last of its call.
  gHadShortPiece = Size != kPieceChars;
  gAt += Size;
}

void CheckComplete() {
  if (gAt != gLength) Fault("text that ends early");
}

void Install() {
  gConOut.OutputString = OutputString;
  gSystemTable.ConOut = &gConOut;
  gST = &gSystemTable;
}

}  // namespace checked_console
