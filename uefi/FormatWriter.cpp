#include "uefi/FormatWriter.h"

VOID FORMAT_WRITER::Put(const CHAR16 *Text, UINTN Length) {
  while (Length != 0) {
    if (mUsed == kFormatBufferChars) Flush();
    UINTN Run = kFormatBufferChars - mUsed;
    if (Run > Length) Run = Length;
    CHAR16 *To = mBuffer + mUsed;
    for (UINTN Index = 0; Index < Run; ++Index) To[Index] = Text[Index];
    mUsed += Run;
    Text += Run;
    Length -= Run;
  }
}

VOID FORMAT_WRITER::PutAscii(const char *Text, UINTN Length) {
  while (Length != 0) {
    if (mUsed == kFormatBufferChars) Flush();
    UINTN Run = kFormatBufferChars - mUsed;
    if (Run > Length) Run = Length;
    CHAR16 *To = mBuffer + mUsed;
    for (UINTN Index = 0; Index < Run; ++Index) To[Index] = CHAR16(UINT8(Text[Index]));
    mUsed += Run;
    Text += Run;
    Length -= Run;
  }
}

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

UINTN FORMAT_WRITER::Finish() {
  Flush();
  return mFlushed;
}
