// Starts GlyphDump.efi from its own volume with LoadImage and StartImage, the
// way a boot manager or another tool would, and prints what it returned:
// once with no shell protocol on the child's handle, once with only the older
// shell interface installed there.
#include "uefi-helpers/ChildImage.h"
#include "uefi-helpers/HelperImage.h"
#include "uefi/BootServices.h"
#include "uefi/Print.h"

namespace {

CHAR16 gChildArgument[] = u"GlyphDump.efi";
CHAR16 *gChildArgv[] = {gChildArgument, nullptr};

// Loads and starts the child; returns what it returned, or why it could not run.
EFI_STATUS Launch(bool WithOldShell, bool *Started) {
  *Started = false;
  EFI_HANDLE Child = nullptr;
  const EFI_STATUS Status = LoadFromOwnVolume(u"\\GlyphDump.efi", &Child);
  if (Status != EFI_SUCCESS) return Status;
  if (!WithOldShell) {
    *Started = true;
    return StartChild(Child);
  }
  EFI_SHELL_INTERFACE Shell = {Child,   nullptr, gChildArgv, 1,       nullptr, 0,
                               nullptr, nullptr, nullptr,    nullptr, 0};
  return StartChildWith(Child, &Shell, Started);
}

EFI_STATUS LaunchTwice() {
  bool Started;
  EFI_STATUS Status = Launch(false, &Started);
  Print(Started ? u"Without a shell protocol the image returned [%r]\n"
                : u"Without a shell protocol the image did not load [%r]\n",
        Status);
  Status = Launch(true, &Started);
  Print(Started ? u"With only the older shell interface the image returned [%r]\n"
                : u"With only the older shell interface the image did not load [%r]\n",
        Status);
  return EFI_SUCCESS;
}

}  // namespace

HELPER_IMAGE_ENTRY(LaunchTwice)
