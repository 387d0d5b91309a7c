// The formatting engine behind Print: parses a format, converts its arguments
// and writes the text to a sink. It never knows where the text goes.
#pragma once

#include "FormatWriter.h"
#include "Uefi.h"

// Supplies the arguments of one call, one per directive, in order.
struct FORMAT_ARGUMENTS {
  INT32 (*NextInt)(VOID *Context);         // "%d" and "%X"
  EFI_STATUS (*NextStatus)(VOID *Context);  // "%r"
  VOID *Context;
};

// Formats Format with Arguments into Sink and returns the number of characters
// written. "\n" becomes CR LF.
UINTN FormatText(TEXT_SINK Sink, const CHAR16 *Format, const FORMAT_ARGUMENTS &Arguments);
