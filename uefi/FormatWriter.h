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
// How many characters of plain text PutWhile copies a step. Four cost the
// IA32 image 64 bytes more than two and take the status line from about 0.9
// to 0.85 of snprintf's time (make bench).
constexpr UINTN kPutStep = 4;

class FORMAT_WRITER {
 public:
  // The buffer is only read up to what was put there: no need to clear it.
  // cppcheck-suppress uninitMemberVar
  explicit FORMAT_WRITER(TEXT_SINK Sink) : mSink(Sink) {}

  // Copies a run in as few steps as the buffer allows. Each converter's text
  // and each token come in here: QEMU translates a start's code anew, so one
  // copy of the loop that they share costs a start less than one built into
  // each caller.
  VOID Put(const CHAR16 *Text, UINTN Length);
  // Copies characters from Text for as long as Take says so, in as few pieces
  // as the buffer allows; returns where it stopped.
  template <typename TAKE>
  const CHAR16 *PutWhile(const CHAR16 *Text, TAKE Take) {
    for (;;) {
      CHAR16 *const To = mBuffer + mUsed;
      const UINTN Room = kFormatBufferChars - mUsed;
      UINTN Index = 0;
      // kPutStep characters a step while they fit, the test at the step's
      // end (-Oz leaves a loop as it is written): one taken branch for four
      // characters. Each is read only once the one before is known to be
      // taken, and so no NUL.
      if (Room >= kPutStep) {
        do {
#pragma clang loop unroll(full)
          for (UINTN Step = 0; Step != kPutStep; ++Step) {
            const CHAR16 C = Text[Index];
            if (!Take(C)) goto Stopped;
            To[Index++] = C;
          }
        } while (Index <= Room - kPutStep);
      }
      while (Index != Room) {
        const CHAR16 C = Text[Index];
        if (!Take(C)) break;
        To[Index++] = C;
      }
    Stopped:
      mUsed += Index;
      Text += Index;
      if (Index != Room || !Take(*Text)) return Text;
      Flush();
    }
  }
  // Copies an ASCII run, widening each character.
  __attribute__((always_inline)) VOID PutAscii(const char *Text, UINTN Length) {
    PutRun(Text, Length);
  }
  // Hands over what is still buffered; returns the number of characters written in all.
  UINTN Finish() {
    Flush();
    return mFlushed;
  }

 private:
  static CHAR16 Widen(CHAR16 Char) { return Char; }
  // ASCII widens to the same CHAR16.
  static CHAR16 Widen(char Char) { return CHAR16(UINT8(Char)); }
  // Built into its callers: Put, and PutAscii's one caller.
  template <typename CHAR>
  __attribute__((always_inline)) VOID PutRun(const CHAR *Text, UINTN Length) {
    for (;;) {
      const UINTN Used = mUsed;
      const UINTN Run = Length < kFormatBufferChars - Used ? Length : kFormatBufferChars - Used;
      CHAR16 *const To = mBuffer + Used;
      if (Run != 0) {
        UINTN Index = 0;
        do {
          To[Index] = Widen(Text[Index]);
        } while (++Index != Run);
      }
      mUsed = Used + Run;
      if (Run == Length) return;
      Text += Run;
      Length -= Run;
      Flush();
    }
  }
  VOID Flush();

  TEXT_SINK mSink;
  UINTN mUsed = 0;
  UINTN mFlushed = 0;
  CHAR16 mBuffer[kFormatBufferChars + 1];
};
