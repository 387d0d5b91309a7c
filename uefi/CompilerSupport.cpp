// What clang may call in a freestanding image: there is no C runtime to supply
// it. The host tests build these under names of their own (Support_memset and
// so on) so that they can be tested beside the C library's.
#include "uefi/Uefi.h"

#ifdef COMPILER_SUPPORT_HOST_NAMES
#define COMPILER_SUPPORT_NAME(Name) Support_##Name
#else
#define COMPILER_SUPPORT_NAME(Name) Name
#endif

extern "C" {

VOID *COMPILER_SUPPORT_NAME(memset)(VOID *Destination, int Value, size_t Count) {
  auto *Bytes = static_cast<UINT8 *>(Destination);
  while (Count-- != 0) *Bytes++ = UINT8(Value);
  return Destination;
}

VOID *COMPILER_SUPPORT_NAME(memcpy)(VOID *Destination, const VOID *Source, size_t Count) {
  auto *To = static_cast<UINT8 *>(Destination);
  const auto *From = static_cast<const UINT8 *>(Source);
  while (Count-- != 0) *To++ = *From++;
  return Destination;
}

VOID *COMPILER_SUPPORT_NAME(memmove)(VOID *Destination, const VOID *Source, size_t Count) {
  auto *To = static_cast<UINT8 *>(Destination);
  const auto *From = static_cast<const UINT8 *>(Source);
  if (To < From) {
    while (Count-- != 0) *To++ = *From++;
  } else {
    while (Count != 0) {
      --Count;
      To[Count] = From[Count];
    }
  }
  return Destination;
}

int COMPILER_SUPPORT_NAME(memcmp)(const VOID *Left, const VOID *Right, size_t Count) {
  const auto *A = static_cast<const UINT8 *>(Left);
  const auto *B = static_cast<const UINT8 *>(Right);
  for (; Count != 0; --Count, ++A, ++B) {
    if (*A != *B) return *A < *B ? -1 : 1;
  }
  return 0;
}

}  // extern "C"
