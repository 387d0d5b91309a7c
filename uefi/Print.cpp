#include "Print.h"

#include <stdarg.h>

#include "BootServicesTable.h"
#include "Format.h"

namespace {

struct VA_ARGUMENTS {
  va_list List;
};

INT32 NextInt(VOID *Context) { return va_arg(static_cast<VA_ARGUMENTS *>(Context)->List, int); }

EFI_STATUS NextStatus(VOID *Context) {
  return va_arg(static_cast<VA_ARGUMENTS *>(Context)->List, EFI_STATUS);
}

VOID WriteToConsole(VOID *, const CHAR16 *Text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST != nullptr ? gST->ConOut : nullptr;
  if (ConOut != nullptr) ConOut->OutputString(ConOut, Text);
}

}  // namespace

UINTN Print(const CHAR16 *Format, ...) {
  VA_ARGUMENTS Arguments;
  va_start(Arguments.List, Format);
  const UINTN Written = FormatText(TEXT_SINK{WriteToConsole, nullptr}, Format,
                                   FORMAT_ARGUMENTS{NextInt, NextStatus, &Arguments});
  va_end(Arguments.List);
  return Written;
}
