/*
 * Fills by repeated Put; Flush terminates pending text in the buffer's spare element.
 */
#include "uefi/FormatWriter.h"

VOID FORMAT_WRITER::Fill(CHAR16 Char, UINTN Count) {
  while (Count-- != 0) Put(Char);
}

VOID FORMAT_WRITER::Flush() {
  if (mUsed == 0) return;
  mBuffer[mUsed] = 0;
  mSink.Write(mSink.Context, mBuffer);
  mFlushed += mUsed;
  mUsed = 0;
}
