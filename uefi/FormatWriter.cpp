#include "uefi/FormatWriter.h"

namespace {

CHAR16 Widen(CHAR16 Char) { return Char; }
// ASCII widens to the same CHAR16.
CHAR16 Widen(char Char) { return CHAR16(UINT8(Char)); }

}  // namespace

template <typename CHAR>
VOID FORMAT_WRITER::PutRun(const CHAR *Text, UINTN Length) {
  while (Length != 0) {
    if (mUsed == kFormatBufferChars) Flush();
    UINTN Run = kFormatBufferChars - mUsed;
    if (Run > Length) Run = Length;
    CHAR16 *To = mBuffer + mUsed;
    for (UINTN Index = 0; Index < Run; ++Index) To[Index] = Widen(Text[Index]);
    mUsed += Run;
    Text += Run;
    Length -= Run;
  }
}

template VOID FORMAT_WRITER::PutRun(const CHAR16 *, UINTN);
template VOID FORMAT_WRITER::PutRun(const char *, UINTN);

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
