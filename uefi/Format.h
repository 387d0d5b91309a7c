// The formatting engine behind Print (the contract is in Print.h): its loop
// takes text and line ends into the writer, the parser reads directives, the
// dispatch below hands each directive's argument to its converter, and the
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
  FORMAT_NUMBER Number;
  if (Token.Letter == u'X') {
    Number = HexNumber(UINT32(Arguments.Take(FormatArgumentInt)), Token.Width);
  } else if (Token.HasWidth) {  // NOLINT(bugprone-branch-clone): a width where none goes
    return false;
  } else if (Token.Letter == u'd') {
    Number = DecimalNumber(INT32(UINT32(Arguments.Take(FormatArgumentInt))));
  } else if (Token.Letter == u'r') {
    const STATUS Status = STATUS(Arguments.Take(FormatArgumentStatus));
    if (ConvertStatusName(Writer, Status)) return true;
    Number = HexNumber(Status, kStatusHexDigits);
  } else if (Token.Letter == u'%') {
    Writer.PutChar(u'%');
    return true;
  } else {
    return false;
  }
  WriteNumber(Writer, Number);
  return true;
}

// Text since the last directive goes in a character at a time for its first
// kFormatShortRun characters, through the loop that also brings line ends,
// and its plain text in steps past them: a short run (each of the report's)
// then takes one small loop, which matters because QEMU translates a start's
// code anew; a long one, a status line's, goes quicker.
constexpr UINTN kFormatShortRun = 10;

// Formats Format with Arguments into Sink, statuses being STATUS wide; returns
// the number of characters written. Built into its caller: Print is the
// image's only one.
template <typename STATUS, typename ARGUMENTS>
__attribute__((always_inline)) inline UINTN FormatText(TEXT_SINK Sink, const CHAR16 *Format,
                                                       ARGUMENTS &Arguments) {
  FORMAT_BUFFER Buffer;
  FORMAT_WRITER Writer(Sink, Buffer);
  if (Format != nullptr) {
    UINTN Run = 0;
    for (const CHAR16 *Cursor = Format;;) {
      const CHAR16 C = *Cursor;
      if (C == u'%') {
        FORMAT_TOKEN Token;
        Cursor = ReadDirective(Cursor, &Token);
        if (!ConvertDirective<STATUS, ARGUMENTS>(Writer, Token, Arguments)) {
          Writer.Put(Token.Text, Token.Length);
        }
        Run = 0;
        continue;
      }
      if (C == 0) break;
      ++Cursor;
      // "\n" and "\r\n" reach the sink as CR LF (the CR of "\r\n" comes with
      // its LF), a CR alone as it stands; both lie at or below CR.
      if (C <= u'\r') {
        if (C == u'\r' && *Cursor == u'\n') continue;
        if (C == u'\n') Writer.PutChar(u'\r');
      }
      Writer.PutChar(C);
      if (++Run == kFormatShortRun) {
        Cursor = Writer.PutWhile(Cursor, [](CHAR16 Next) { return IsPlainText(Next); });
      }
    }
  }
  return Writer.Finish();
}
