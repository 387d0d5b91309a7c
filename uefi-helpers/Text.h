// Small helpers for NUL-terminated UCS-2 text, for the helper images. Static
// inline, as a helper of the image's own would be: the compiler builds one
// with a single caller into it, which keeps the images as small as before.
#pragma once

#include "uefi-helpers/Uefi.h"

// The characters before Text's NUL.
static inline UINTN TextLength(const CHAR16 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) ++Length;
  return Length;
}

// The bytes Text takes with its NUL, as a file name or a device path holds it.
static inline UINTN NameBytes(const CHAR16 *Text) { return (TextLength(Text) + 1) * sizeof(CHAR16); }

// Whether Text begins with Prefix; *Rest is then what follows it.
static inline bool StartsWith(const CHAR16 *Text, const CHAR16 *Prefix, const CHAR16 **Rest) {
  while (*Prefix != 0) {
    if (*Text++ != *Prefix++) return false;
  }
  *Rest = Text;
  return true;
}

// Whether A and B are the same text.
static inline bool SameText(const CHAR16 *A, const CHAR16 *B) {
  const CHAR16 *Rest;
  return StartsWith(A, B, &Rest) && *Rest == 0;
}
