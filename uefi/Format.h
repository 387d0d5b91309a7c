// The formatting engine behind Print (the contract is in Print.h): the parser
// splits the format into text and directives, each directive's converter turns
// its argument into text, and the writer hands the text to a sink. It never
// knows where the text goes.
#pragma once

#include "uefi/FormatWriter.h"
#include "uefi/Uefi.h"

enum FORMAT_ARGUMENT_KIND : UINT8 {
  FormatArgumentInt,     // an int: its 32 bits come back zero-extended
  FormatArgumentStatus,  // an EFI_STATUS
};

// The argument port: the engine asks for each directive's argument in turn.
struct FORMAT_ARGUMENTS {
  UINTN (*Next)(VOID *Context, FORMAT_ARGUMENT_KIND Kind);
  VOID *Context;
  // How wide a status argument is, in bits: the native word for Print; host
  // tests choose 32 or 64 to see both kinds of firmware in one build.
  UINTN StatusBits;
};

// Formats Format with Arguments into Sink; returns the number of characters written.
UINTN FormatText(TEXT_SINK Sink, const CHAR16 *Format, const FORMAT_ARGUMENTS &Arguments);
