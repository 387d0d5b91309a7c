// The formatting engine behind Print (the contract is in Print.h): plain text
// goes straight into the writer, the parser reads directives and line ends,
// the dispatch below hands each directive's argument to its converter, and the
// writer hands the text to a sink. It never knows where the text goes.
#pragma once

#include "uefi/FormatConvert.h"
#include "uefi/FormatParser.h"
#include "uefi/FormatWriter.h"
#include "uefi/Uefi.h"

enum FORMAT_ARGUMENT_KIND : UINT8 {
  FormatArgumentInt,     // an int: its 32 bits come back zero-extended
  FormatArgumentStatus,  // a status of the firmware's width
};

// The argument port: the engine asks for each directive's argument in turn,
// through Take. Print's arguments come from its va_list, known at compile time
// so that taking one costs no call; this one serves engines fed at run time.
struct FORMAT_ARGUMENTS {
  UINTN (*Next)(VOID *Context, FORMAT_ARGUMENT_KIND Kind);
  VOID *Context;
  UINTN Take(FORMAT_ARGUMENT_KIND Kind) const { return Next(Context, Kind); }
};

static_assert(kFormatMaxWidth <= kConvertMaxDigits, "a width's digits fit the converters");

// The one place that maps directive letters to converters. False when the
// letter is no directive or takes no width but has one: the engine then
// writes the token as it stands, and no argument is taken.
template <typename STATUS, typename ARGUMENTS>
__attribute__((always_inline)) inline bool ConvertDirective(FORMAT_WRITER &Writer,
                                                            const FORMAT_TOKEN &Token,
                                                            ARGUMENTS &Arguments) {
  switch (Token.Letter) {
    case u'd':
      if (Token.HasWidth) return false;
      ConvertDecimal(Writer, INT32(UINT32(Arguments.Take(FormatArgumentInt))));
      return true;
    case u'X':
      WriteHex(Writer, UINT32(Arguments.Take(FormatArgumentInt)), Token.Width);
      return true;
    case u'r':
      if (Token.HasWidth) return false;
      ConvertStatus(Writer, STATUS(Arguments.Take(FormatArgumentStatus)));
      return true;
    default:
      return false;
  }
}

// Formats Format with Arguments into Sink, statuses being STATUS wide; returns
// the number of characters written. Built into its caller: Print is the
// image's only one.
template <typename STATUS, typename ARGUMENTS>
__attribute__((always_inline)) inline UINTN FormatText(TEXT_SINK Sink, const CHAR16 *Format,
                                                       ARGUMENTS &Arguments) {
  FORMAT_WRITER Writer(Sink);
  if (Format != nullptr) {
    for (const CHAR16 *Cursor = Format;;) {
      if (IsPlainText(*Cursor)) {
        Cursor = Writer.PutWhile(Cursor, [](CHAR16 C) { return IsPlainText(C); });
      }
      if (*Cursor == 0) break;
      FORMAT_TOKEN Token;
      Cursor = NextFormatToken(Cursor, &Token);
      if (Token.Letter == 0 || !ConvertDirective<STATUS, ARGUMENTS>(Writer, Token, Arguments)) {
        Writer.Put(Token.Text, Token.Length);
      }
    }
  }
  return Writer.Finish();
}
