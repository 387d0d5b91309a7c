// The converters: each turns one directive's argument into text on a writer.
// They know nothing of where the text goes.
#pragma once

#include "uefi/FormatWriter.h"
#include "uefi/Uefi.h"

// One argument as a converter receives it.
struct FORMAT_FIELD {
  UINTN Value;       // the argument; an int in its low 32 bits
  UINTN Width;       // the directive's width, 0 when it has none
  UINTN StatusBits;  // how wide a status argument is (32 or 64)
};

typedef VOID (*FORMAT_CONVERTER)(FORMAT_WRITER &Writer, const FORMAT_FIELD &Field);

// "%d": the low 32 bits as a signed decimal, "-" for negative values, no fill.
VOID ConvertDecimal(FORMAT_WRITER &Writer, const FORMAT_FIELD &Field);
// "%<w>X": the low 32 bits in uppercase hex, zero-filled to at least Width digits.
VOID ConvertHex(FORMAT_WRITER &Writer, const FORMAT_FIELD &Field);
// "%r": the status's name, or at least eight hex digits of its StatusBits-wide value.
VOID ConvertStatus(FORMAT_WRITER &Writer, const FORMAT_FIELD &Field);

// The name "%r" prints for a StatusBits-wide Status and its length, or nullptr
// when it has none.
const char *StatusName(UINTN Status, UINTN StatusBits, UINTN *Length);
