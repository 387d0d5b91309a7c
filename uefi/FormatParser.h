// Splits a CHAR16 format string into text runs and directives.
#pragma once

#include "uefi/Format.h"
#include "uefi/FormatConvert.h"

// One directive: its conversion letter, whether it takes a width, the kind of
// argument it consumes and the converter that writes it.
struct FORMAT_DIRECTIVE {
  CHAR16 Conversion;
  bool TakesWidth;
  FORMAT_ARGUMENT_KIND Argument;
  FORMAT_CONVERTER Convert;
};

// Widths above this count as this: a stray "%99999999X" must not flood the console.
constexpr UINTN kFormatMaxWidth = 64;

// Text[0..Length) to write as it stands, or, when Directive is set, a
// directive with its Width.
struct FORMAT_TOKEN {
  const CHAR16 *Text;
  UINTN Length;
  const FORMAT_DIRECTIVE *Directive;
  UINTN Width;
};

// Reads the token at Cursor into Token and returns the position after it, or
// nullptr at the end of the string. A line end yields the text CR LF, "%%" the
// text "%", and a "%" sequence that is no directive its own text.
const CHAR16 *NextFormatToken(const CHAR16 *Cursor, FORMAT_TOKEN *Token);
