// Splits a CHAR16 format string into text runs and directives. It knows the
// format's syntax only: which letters are directives, and what each does, is
// the dispatch's business (Format.h).
#pragma once

#include "uefi/Uefi.h"

// Widths above this count as this: a stray "%99999999X" must not flood the console.
constexpr UINTN kFormatMaxWidth = 64;

// One piece of the format. Text[0..Length) is the piece as it is written when
// nothing converts it: a text run, CR LF for a line end, "%" for "%%", or the
// whole "%" sequence of a directive. Letter is the directive's letter, 0 for
// text; Width its width (capped), with HasWidth telling "%0X" from "%X".
struct FORMAT_TOKEN {
  const CHAR16 *Text;
  UINTN Length;
  CHAR16 Letter;
  bool HasWidth;
  UINTN Width;
};

// Reads the token at Cursor into Token and returns the position after it, or
// nullptr at the end of the string. A "%" with digits but no letter before the
// string ends is text.
const CHAR16 *NextFormatToken(const CHAR16 *Cursor, FORMAT_TOKEN *Token);
