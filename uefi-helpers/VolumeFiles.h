// Files and images on the volume an image was loaded from, for the images
// that start others (never GlyphDump itself).
#pragma once

#include "uefi-helpers/Uefi.h"

// The root folder of this image's own volume, for the caller to close.
EFI_STATUS OpenOwnVolume(EFI_FILE_PROTOCOL **Root);

// Reads all of Name from this image's own volume into a pool buffer of at most
// Limit bytes; *Data and *Size describe it. The caller frees *Data.
EFI_STATUS ReadFromOwnVolume(const CHAR16 *Name, UINTN Limit, UINT8 **Data, UINTN *Size);

// Loads Name from this image's own volume as an image into *Child; under
// Secure Boot the firmware checks its signature here.
EFI_STATUS LoadFromOwnVolume(const CHAR16 *Name, EFI_HANDLE *Child);

// Starts the loaded image Child with Interface installed on its handle under
// Guid first (nothing when Guid is null), as a shell puts its protocol there,
// and takes it away after. Returns what the image returned. When the interface
// cannot be installed, the image is unloaded, *Started is false and the status
// says why.
EFI_STATUS StartWithProtocol(EFI_HANDLE Child, const EFI_GUID *Guid, VOID *Interface,
                             bool *Started);
