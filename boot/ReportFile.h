// Keeps the report on the volume as the UEFI Shell writes a redirected file:
// UCS-2 behind a byte-order mark, so that glyphdump-check reads it as it is.
#pragma once

#include "uefi-helpers/Uefi.h"

// Saves Length characters of Text as Name in Folder. A file already called
// Name is replaced only once the new text stands whole on the volume, first
// as Spare: whatever fails, the volume keeps a whole report, the old or the
// new. Returns the first status that went wrong.
EFI_STATUS SaveReport(EFI_FILE_PROTOCOL *Folder, const CHAR16 *Name, const CHAR16 *Spare,
                      const CHAR16 *Text, UINTN Length);
