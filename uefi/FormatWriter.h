// Collects formatted text in a fixed buffer and hands it to a sink in
// NUL-terminated pieces: one piece when the text fits, several split exactly at
// the buffer's end when it does not.
#pragma once

#include "uefi/Uefi.h"

// Receives one NUL-terminated piece of text.
struct TEXT_SINK {
  VOID (*Write)(VOID *Context, const CHAR16 *Text);
  VOID *Context;
};

constexpr UINTN kFormatBufferChars = 128;

class FORMAT_WRITER {
 public:
  // The buffer is only read up to what was put there: no need to clear it.
  // cppcheck-suppress uninitMemberVar
  explicit FORMAT_WRITER(TEXT_SINK Sink) : mSink(Sink) {}

  // Inlined even where the code is built for size: a call costs more than the store.
  __attribute__((always_inline)) VOID Put(CHAR16 Char) {
    if (mUsed == kFormatBufferChars) Flush();
    mBuffer[mUsed++] = Char;
  }
  // Copies a run in as few steps as the buffer allows.
  VOID Put(const CHAR16 *Text, UINTN Length) { PutRun(Text, Length); }
  // Copies characters from Text for as long as Take says so, in as few pieces
  // as the buffer allows; returns where it stopped.
  template <typename TAKE>
  const CHAR16 *PutWhile(const CHAR16 *Text, TAKE Take) {
    for (;;) {
      CHAR16 *To = mBuffer + mUsed;
      CHAR16 *const End = mBuffer + kFormatBufferChars;
      while (To != End && Take(*Text)) *To++ = *Text++;
      mUsed = UINTN(To - mBuffer);
      if (To != End || !Take(*Text)) return Text;
      Flush();
    }
  }
  // Copies an ASCII run, widening each character.
  VOID PutAscii(const char *Text, UINTN Length) { PutRun(Text, Length); }
  VOID Fill(CHAR16 Char, UINTN Count);
  // Hands over what is still buffered; returns the number of characters written in all.
  UINTN Finish();

 private:
  template <typename CHAR>
  VOID PutRun(const CHAR *Text, UINTN Length);
  VOID Flush();

  TEXT_SINK mSink;
  UINTN mUsed = 0;
  UINTN mFlushed = 0;
  CHAR16 mBuffer[kFormatBufferChars + 1];
};
