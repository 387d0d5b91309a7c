// Files and images on the volume an image was loaded from, for the helper
// images; uefi-helpers/ChildImage.h starts the images.
#pragma once

#include "uefi-helpers/Uefi.h"

// The root folder of this image's own volume, for the caller to close.
EFI_STATUS OpenOwnVolume(EFI_FILE_PROTOCOL **Root);

// Reads all of Name from this image's own volume into a pool buffer of at most
// Limit bytes; *Data and *Size describe it. The caller frees *Data. A file of
// more than Limit bytes is EFI_BUFFER_TOO_SMALL; on any failure *Data is
// nullptr and *Size 0.
EFI_STATUS ReadFromOwnVolume(const CHAR16 *Name, UINTN Limit, UINT8 **Data, UINTN *Size);

// Loads Path, a file from the root of this image's own volume (such as
// u"\\GlyphDump.efi"; the leading backslash may be left out), as an image into
// *Child; under Secure Boot the firmware checks its signature here, and a
// refused image's handle, where the firmware made one, is unloaded again: on
// any failure *Child is nullptr. A volume that cannot be named, or a name no
// device path can hold, is EFI_NOT_FOUND.
EFI_STATUS LoadFromOwnVolume(const CHAR16 *Path, EFI_HANDLE *Child);
