#include "FormatWriter.h"

VOID FORMAT_WRITER::Put(CHAR16 Char) {
  if (mUsed == kFormatBufferChars) Flush();
  mBuffer[mUsed++] = Char;
  ++mTotal;
}

VOID FORMAT_WRITER::Put(const CHAR16 *Text, UINTN Length) {
  for (UINTN Index = 0; Index < Length; ++Index) Put(Text[Index]);
}

VOID FORMAT_WRITER::Fill(CHAR16 Char, UINTN Count) {
  while (Count-- != 0) Put(Char);
}

VOID FORMAT_WRITER::Flush() {
  if (mUsed == 0) return;
  mBuffer[mUsed] = 0;
  mSink.Write(mSink.Context, mBuffer);
  mUsed = 0;
}

UINTN FORMAT_WRITER::Finish() {
  Flush();
  return mTotal;
}
