#include "uefi/FormatWriter.h"

VOID FORMAT_WRITER::HandOver(VOID (*Write)(VOID *Context, const CHAR16 *Text), VOID *Context,
                             CHAR16 *Buffer, UINTN Used) {
  HandOverHere(Write, Context, Buffer, Used);
}
