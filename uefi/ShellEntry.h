// The shell entry: fetches the argument list that the shell attached to the
// image handle and passes it to the program start-up.
#pragma once

#include "uefi/Uefi.h"

// Returns the program's value as the image's status, or EFI_UNSUPPORTED,
// without running the program, when the handle carries no shell protocol.
EFI_STATUS ShellCEntry(EFI_HANDLE ImageHandle);
