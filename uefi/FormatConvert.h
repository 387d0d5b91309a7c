// The converters: each turns one directive's argument into text on a writer.
// They know nothing of where the text goes, nor of the format's syntax.
#pragma once

#include "uefi/FormatWriter.h"
#include "uefi/Uefi.h"

// "%d": signed decimal, "-" for negative values, no fill.
VOID ConvertDecimal(FORMAT_WRITER &Writer, INT32 Value);
// The most digits a converter writes for one value: a width may ask for this many.
constexpr UINTN kConvertMaxDigits = 64;
// "%<w>X" (its 32 bits, MinDigits its width) and the value of a status without
// a name: Value in uppercase hex, zero-filled to at least MinDigits digits
// (MinDigits at most kConvertMaxDigits).
VOID WriteHex(FORMAT_WRITER &Writer, UINTN Value, UINTN MinDigits);
// Writes the name of the status with error bit IsError and the code below it;
// false, writing nothing, when it has none.
bool WriteStatusName(FORMAT_WRITER &Writer, bool IsError, UINTN Code);

// An unnamed status shows at least this many digits.
constexpr UINTN kStatusHexDigits = 8;

// "%r": the status's name, or at least eight hex digits of its value. STATUS
// is the firmware's status type: EFI_STATUS in the images; host tests format
// 32-bit and 64-bit firmware's statuses alike.
template <typename STATUS>
VOID ConvertStatus(FORMAT_WRITER &Writer, STATUS Status) {
  static_assert(sizeof(STATUS) <= sizeof(UINTN), "a status fits the native word");
  constexpr STATUS ErrorBit = STATUS(1) << (sizeof(STATUS) * 8 - 1);
  if (!WriteStatusName(Writer, (Status & ErrorBit) != 0, UINTN(Status & ~ErrorBit))) {
    WriteHex(Writer, Status, kStatusHexDigits);
  }
}
