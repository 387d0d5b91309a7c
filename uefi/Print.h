// Formatted console print.
//
// Print formats Format with the arguments that follow and writes the text to
// the system table's console output with OutputString: in one call when the
// text fits the engine's buffer of 128 characters, otherwise in pieces split
// exactly at the buffer's end. It returns the number of characters written.
// Before a console is recorded it writes nothing and returns the same count.
//
// The directives, and where they differ from C's printf:
//   %d      an int as signed decimal, no fill. Takes no width.
//   %<w>X   an unsigned int (32 bits) as uppercase hex, zero-filled to at
//           least w digits; w counts as 64 when larger, and a leading 0 adds
//           nothing ("%08X" is "%8X"). Without a width, as many digits as the
//           value needs.
//   %r      an EFI_STATUS by its name ("Not Found", the list in Uefi.h); a
//           status without a name as at least eight uppercase hex digits of
//           its full native-width value: 80000028 on IA32 and ARM,
//           8000000000000028 on X64, AArch64 and RISC-V 64, 00000006 for warning 6.
//           Takes no width.
//   %%      a "%". Takes no width.
//   Anything else after a "%" (an unknown letter, a width on %d, %r or %%, a
//   "%" at the end) is written as it stands and takes no argument.
//   "\n" in the format (or "\r\n") reaches the console as CR LF.
#pragma once

#include "uefi/Uefi.h"

UINTN Print(const CHAR16 *Format, ...);

// Writes Text to the same console as it stands, not formatted (no directive,
// line ends as they are): for what Print's directives cannot carry, a string.
VOID PrintText(const CHAR16 *Text);
