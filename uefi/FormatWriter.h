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
// IA32 image 64 bytes more than two and take a status line further below
// snprintf's time (make bench).
constexpr UINTN kPutStep = 4;

// The buffer a writer collects in: kFormatBufferChars and the NUL.
using FORMAT_BUFFER = CHAR16[kFormatBufferChars + 1];

// Every member is built into the engine: the writer's own state then lives in
// registers. Its buffer is the caller's, apart from it, since the sink sees
// the buffer and the compiler would otherwise keep all of it in memory.
class FORMAT_WRITER {
 public:
  // The buffer is only read up to what was put there: no need to clear it.
  FORMAT_WRITER(TEXT_SINK Sink, FORMAT_BUFFER &Buffer) : mSink(Sink), mBuffer(Buffer) {}

  // One character, the buffer handed over first when it is full.
  __attribute__((always_inline)) VOID PutChar(CHAR16 C) {
    if (mUsed == kFormatBufferChars) Flush();
    mBuffer[mUsed++] = C;
  }
  // Copies a run a character at a time: a token as it stands.
  __attribute__((always_inline)) VOID Put(const CHAR16 *Text, UINTN Length) {
    for (const CHAR16 *const End = Text + Length; Text != End; ++Text) PutChar(*Text);
  }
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
  __attribute__((always_inline)) UINTN Finish() {
    if (mUsed != 0) HandOverHere(mSink.Write, mSink.Context, mBuffer, mUsed);
    return mFlushed + mUsed;
  }

 private:
  static CHAR16 Widen(CHAR16 Char) { return Char; }
  // ASCII widens to the same CHAR16.
  static CHAR16 Widen(char Char) { return CHAR16(UINT8(Char)); }
  // Built into PutAscii's one caller.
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
  // A full buffer's hand-over, out of line: it is rare, and the writer's own
  // state stays in its caller's registers, the sink a direct call there.
  __attribute__((always_inline)) VOID Flush() {
    HandOver(mSink.Write, mSink.Context, mBuffer, mUsed);
    mFlushed += mUsed;
    mUsed = 0;
  }
  // Hands Buffer[0..Used) to the sink Write, Context as one NUL-terminated
  // piece: HandOver out of line, HandOverHere built into Finish, the one hand-
  // over a short text reaches. The sink comes apart: on X64 a structure would
  // be passed through memory, made at each call.
  static VOID HandOver(VOID (*Write)(VOID *Context, const CHAR16 *Text), VOID *Context,
                       CHAR16 *Buffer, UINTN Used);
  __attribute__((always_inline)) static VOID HandOverHere(
      VOID (*Write)(VOID *Context, const CHAR16 *Text), VOID *Context, CHAR16 *Buffer,
      UINTN Used) {
    Buffer[Used] = 0;
    Write(Context, Buffer);
  }

  TEXT_SINK mSink;
  CHAR16 *mBuffer;
  UINTN mUsed = 0;
  UINTN mFlushed = 0;
};
