/*
 * Chooses the engine's status width at run time; any StatusBits but 32 means 64.
 */
#include "tests/fuzz/FormatEngine.h"

UINTN FormatForFuzzing(int StatusBits, TEXT_SINK Sink, const CHAR16 *Format,
                       const FORMAT_ARGUMENTS &Arguments) {
  return StatusBits == 32 ? FormatText<UINT32>(Sink, Format, Arguments)
                          : FormatText<UINT64>(Sink, Format, Arguments);
}
