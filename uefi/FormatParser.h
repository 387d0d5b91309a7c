// Splits a CHAR16 format string into literal runs, line ends and directives.
#pragma once

#include "Uefi.h"

enum FORMAT_TOKEN_KIND : UINT8 {
  FormatTokenText,      // Text[0..Length) is written as it stands
  FormatTokenLineEnd,   // "\n" (or "\r\n") in the format: the console wants CR LF
  FormatTokenDecimal,   // "%d": signed 32-bit decimal
  FormatTokenHex,       // "%<width>X": unsigned 32-bit, uppercase, zero-filled to Width
  FormatTokenStatus,    // "%r": an EFI_STATUS by name
};

// Widths above this count as this: a stray "%99999999X" must not flood the console.
constexpr UINTN kFormatMaxWidth = 64;

struct FORMAT_TOKEN {
  FORMAT_TOKEN_KIND Kind;
  const CHAR16 *Text;
  UINTN Length;
  UINTN Width;
};

// Reads the token at Cursor into Token and returns the position after it, or
// nullptr at the end of the string. "%%" yields the text "%"; any other
// sequence that is not a directive yields its own text, so it is written as it
// stands and consumes no argument.
const CHAR16 *NextFormatToken(const CHAR16 *Cursor, FORMAT_TOKEN *Token);
