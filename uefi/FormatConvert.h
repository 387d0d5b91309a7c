// The converters: each turns one directive's argument into text on a writer.
// They know nothing of where the text goes, nor of the format's syntax.
#pragma once

#include "uefi/FormatWriter.h"
#include "uefi/Uefi.h"

// The most digits a converter writes for one value: a width may ask for this many.
constexpr UINTN kConvertMaxDigits = 64;

// An integer as its directive shows it: a "-" when Negative, then Magnitude
// in Base (10 or 16, uppercase), zero-filled to at least MinDigits digits (at
// most kConvertMaxDigits). "%d", "%<w>X" and a status without a name all come
// to one FORMAT_NUMBER, which one digit loop writes.
struct FORMAT_NUMBER {
  UINTN Magnitude;
  UINTN Base;
  UINTN MinDigits;
  bool Negative;
};

// "%d": signed decimal, no fill. The magnitude as unsigned, so that INT32_MIN
// needs no special case.
constexpr FORMAT_NUMBER DecimalNumber(INT32 Value) {
  return {Value < 0 ? 0u - UINT32(Value) : UINT32(Value), 10, 0, Value < 0};
}
// "%<w>X" (its 32 bits, MinDigits its width) and the value of a status without a name.
constexpr FORMAT_NUMBER HexNumber(UINTN Value, UINTN MinDigits) {
  return {Value, 16, MinDigits, false};
}

inline constexpr CHAR16 kConvertDigits[] = u"0123456789ABCDEF";

// Writes Number. Built into its caller, the dispatch: there is one. The
// loops test at their top: QEMU then translates their bodies once a start,
// not once more for the first pass; the zero fill is the digit loop's run on
// past the value's last digit.
__attribute__((always_inline)) inline VOID WriteNumber(FORMAT_WRITER &Writer,
                                                       const FORMAT_NUMBER &Number) {
  CHAR16 Digits[kConvertMaxDigits];
  CHAR16 *const End = Digits + kConvertMaxDigits;
  CHAR16 *At = End;
  UINTN Value = Number.Magnitude;
  while (Value != 0 || At == End || At > End - Number.MinDigits) {
    // cppcheck-suppress zerodivcond ; Base is 10 or 16
    *--At = kConvertDigits[Value % Number.Base];
    Value /= Number.Base;
  }
  if (Number.Negative) Writer.PutChar(u'-');
  while (At != End) Writer.PutChar(*At++);
}

// The name of the status with error bit IsError and the code below it, and
// its length in *Length; nullptr when it has none.
const char *StatusName(bool IsError, UINTN Code, UINTN *Length);

// An unnamed status shows at least this many digits.
constexpr UINTN kStatusHexDigits = 8;

// "%r": writes the status's name; false, writing nothing, when it has none:
// it then shows as HexNumber(Status, kStatusHexDigits). STATUS is the
// firmware's status type: EFI_STATUS in the images; host tests format 32-bit
// and 64-bit firmware's statuses alike.
template <typename STATUS>
__attribute__((always_inline)) inline bool ConvertStatusName(FORMAT_WRITER &Writer,
                                                             STATUS Status) {
  static_assert(sizeof(STATUS) <= sizeof(UINTN), "a status fits the native word");
  constexpr STATUS ErrorBit = STATUS(1) << (sizeof(STATUS) * 8 - 1);
  UINTN Length;
  const char *const Name = StatusName((Status & ErrorBit) != 0, UINTN(Status & ~ErrorBit), &Length);
  if (Name == nullptr) return false;
  Writer.PutAscii(Name, Length);
  return true;
}
