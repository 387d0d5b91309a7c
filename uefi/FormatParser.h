// Splits a CHAR16 format string into text runs and directives. It knows the
// format's syntax only: which letters are directives, and what each does, is
// the dispatch's business (Format.h).
#pragma once

#include "uefi/Uefi.h"

// Plain text is written as it stands: every character but the NUL that ends
// the string, the "%" that starts a directive and the LF or CR that may start
// a line end. The engine copies it straight into the writer.
__attribute__((always_inline)) constexpr bool IsPlainText(CHAR16 C) {
  return C > u'%' || (C != 0 && C != u'%' && C != u'\n' && C != u'\r');
}

// Widths above this count as this: a stray "%99999999X" must not flood the console.
constexpr UINTN kFormatMaxWidth = 64;

// One piece of the format that is not plain text. Text[0..Length) is the piece
// as it is written when nothing converts it: CR LF for a line end, a lone CR,
// "%" for "%%", or the whole "%" sequence of a directive. Letter is the directive's letter, 0 for
// text; Width its width (capped), with HasWidth telling "%0X" from "%X".
struct FORMAT_TOKEN {
  const CHAR16 *Text;
  UINTN Length;
  CHAR16 Letter;
  bool HasWidth;
  UINTN Width;
};

// Reads the token at Cursor, which is neither plain text nor the string's end,
// into Token and returns the position after it. A "%" with digits but no
// letter before the string ends is text.
const CHAR16 *NextFormatToken(const CHAR16 *Cursor, FORMAT_TOKEN *Token);
