// Files on the volume a helper image was loaded from.
#pragma once

#include "uefi/HelperUefi.h"

// The device path of Name (such as u"\\GlyphDump.efi") on this image's own
// volume, from the pool; nullptr when the volume cannot be named.
EFI_DEVICE_PATH_PROTOCOL *PathOnOwnVolume(const CHAR16 *Name);

// Reads all of Name from this image's own volume into a pool buffer of at most
// Limit bytes; *Data and *Size describe it. The caller frees *Data.
EFI_STATUS ReadFromOwnVolume(const CHAR16 *Name, UINTN Limit, UINT8 **Data, UINTN *Size);
