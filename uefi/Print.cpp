#include "uefi/Print.h"

#include <stdarg.h>

#include "uefi/BootServices.h"
#include "uefi/Format.h"

namespace {

// The analyzer cannot see that Print started the list before the engine takes
// from it.
struct VA_ARGUMENTS {
  va_list List;
  UINTN Take(FORMAT_ARGUMENT_KIND Kind) {
    if (Kind == FormatArgumentStatus) {
      // Read at native width: as an int, a 64-bit status would lose its error bit, bit 63.
      return va_arg(List, EFI_STATUS);  // NOLINT(clang-analyzer-valist.Uninitialized)
    }
    // The cast keeps the bit pattern, so -1 arrives as FFFFFFFF.
    return UINT32(va_arg(List, int));  // NOLINT(clang-analyzer-valist.Uninitialized)
  }
};

// Built into the hand-over at Print's end, the one a start of GlyphDump
// reaches; a full buffer's goes through its address.
__attribute__((always_inline)) inline VOID WriteToConsole(VOID *, const CHAR16 *Text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST != nullptr ? gST->ConOut : nullptr;
  if (ConOut != nullptr) ConOut->OutputString(ConOut, Text);
}

}  // namespace

VOID PrintText(const CHAR16 *Text) { WriteToConsole(nullptr, Text); }

UINTN Print(const CHAR16 *Format, ...) {
  VA_ARGUMENTS Arguments;
  va_start(Arguments.List, Format);
  const UINTN Written =
      FormatText<EFI_STATUS>(TEXT_SINK{WriteToConsole, nullptr}, Format, Arguments);
  va_end(Arguments.List);
  return Written;
}
