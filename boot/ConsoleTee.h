// A console that stands in for the firmware's: everything written to it goes
// on to the firmware's console (every screen and serial port the firmware
// writes to) and is kept in a buffer too.
#pragma once

#include "uefi/Uefi.h"

struct CONSOLE_TEE {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol;  // first: This points here
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console;  // the firmware's
  CHAR16 *Text;                              // what was written, not NUL-terminated
  UINTN Length;
  UINTN Capacity;
  bool Overflowed;                           // more was written than Capacity holds
};

// Makes Tee a console over Console that keeps up to Capacity characters in Buffer.
VOID InitConsoleTee(CONSOLE_TEE *Tee, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console, CHAR16 *Buffer,
                    UINTN Capacity);

// Puts Console in the system table's console output, keeping its CRC right;
// returns the console it replaced.
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *SwapConsoleOut(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console);
