#include "uefi/FormatWriter.h"

VOID FORMAT_WRITER::HandOver(TEXT_SINK Sink, CHAR16 *Buffer, UINTN Used) {
  Buffer[Used] = 0;
  Sink.Write(Sink.Context, Buffer);
}
