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

  VOID Put(CHAR16 Char) {
    if (mUsed == kFormatBufferChars) Flush();
    mBuffer[mUsed++] = Char;
  }
  // Copies a run in as few steps as the buffer allows.
  VOID Put(const CHAR16 *Text, UINTN Length) { PutRun(Text, Length); }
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
