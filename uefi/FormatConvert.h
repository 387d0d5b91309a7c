// Turns numbers and statuses into text; knows nothing of where the text goes.
#pragma once

#include "Uefi.h"

// Enough for any UINTN in hexadecimal or any INT32 in decimal, with its sign.
constexpr UINTN kFormatDigitsMax = 20;

// Writes Value in decimal (a "-" for negative values, no fill) to Out and
// returns the number of characters.
UINTN ConvertDecimal(INT32 Value, CHAR16 Out[kFormatDigitsMax]);

// Writes Value in uppercase hexadecimal with no leading zeros ("0" for zero)
// to Out and returns the number of digits.
UINTN ConvertHex(UINTN Value, CHAR16 Out[kFormatDigitsMax]);

// The name that "%r" prints for Status, or nullptr for a status with no name.
const CHAR16 *StatusName(EFI_STATUS Status);

// The fallback width for unnamed statuses, as by "%08X".
constexpr UINTN kStatusHexWidth = 8;
