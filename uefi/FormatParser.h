// The format's syntax: which characters are plain text, and how a directive
// reads. Which letters are directives, and what each does, is the dispatch's
// business (Format.h), and line ends the engine's loop's. Inline: the engine
// is built into Print, its only caller in an image, and a token then lives in
// registers.
#pragma once

#include "uefi/Uefi.h"

// Plain text is written as it stands: every character but the NUL that ends
// the string, the "%" that starts a directive and the LF or CR that may start
// a line end. The engine copies it straight into the writer. Most text lies
// above "%": one comparison, and the common way through.
__attribute__((always_inline)) constexpr bool IsPlainText(CHAR16 C) {
  return __builtin_expect(C > u'%', 1) || (C != 0 && C != u'%' && C != u'\n' && C != u'\r');
}

// Widths above this count as this: a stray "%99999999X" must not flood the console.
constexpr UINTN kFormatMaxWidth = 64;

// A directive as read. Text[0..Length) is its whole "%" sequence, as it is
// written when nothing converts it. Letter is the character that ends it, 0
// for a "%" at the string's end; Width its width (capped), with HasWidth
// telling "%0X" from "%X".
struct FORMAT_TOKEN {
  const CHAR16 *Text;
  UINTN Length;
  CHAR16 Letter;
  bool HasWidth;
  UINTN Width;
};

// Reads the directive at Cursor, a "%", into Token and returns the position
// after it. A "%" with digits but no letter before the string ends is text.
__attribute__((always_inline)) inline const CHAR16 *ReadDirective(const CHAR16 *Cursor,
                                                                   FORMAT_TOKEN *Token) {
  const CHAR16 *const Percent = Cursor++;
  UINTN Width = 0;
  for (; *Cursor >= u'0' && *Cursor <= u'9'; ++Cursor) {
    Width = Width * 10 + UINTN(*Cursor - u'0');
    if (Width > kFormatMaxWidth) Width = kFormatMaxWidth;
  }
  const bool HasWidth = Cursor != Percent + 1;
  // The sequence up to and with the character that ends it, for the writer
  // when no converter takes it; at the string's end it is text.
  const CHAR16 Letter = *Cursor;
  if (Letter != 0) ++Cursor;
  *Token = FORMAT_TOKEN{Percent, UINTN(Cursor - Percent), Letter, HasWidth, Width};
  return Cursor;
}
