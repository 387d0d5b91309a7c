// Formatted console print: the text goes to the system table's console output.
#pragma once

#include "Uefi.h"

// Formats Format with the arguments that follow ("%d" int, "%<width>X" unsigned
// int, "%r" EFI_STATUS, "%%") and writes the text with OutputString, one call
// per Print when it fits the engine's buffer. Returns the characters written.
UINTN Print(const CHAR16 *Format, ...);
