#include "uefi/FormatWriter.h"

VOID FORMAT_WRITER::Put(const CHAR16 *Text, UINTN Length) { PutRun(Text, Length); }

VOID FORMAT_WRITER::Flush() {
  if (mUsed == 0) return;
  mBuffer[mUsed] = 0;
  mSink.Write(mSink.Context, mBuffer);
  mFlushed += mUsed;
  mUsed = 0;
}
