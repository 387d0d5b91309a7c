#include "boot/KeyWait.h"

#include "uefi/BootServices.h"
#include "uefi/Print.h"

namespace {
// A key is seen within a tenth of a second.
constexpr UINTN kPollMicroseconds = 100 * 1000;
// More keys than anyone types ahead: a console that always has one is not waited on.
constexpr int kMaxPendingKeys = 64;
}  // namespace

VOID WaitForKey(UINTN Seconds) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Keyboard = gST->ConIn;
  EFI_INPUT_KEY Key;
  if (Keyboard != nullptr) {
    for (int Pending = 0;
         Pending < kMaxPendingKeys && Keyboard->ReadKeyStroke(Keyboard, &Key) == EFI_SUCCESS;
         ++Pending) {
    }
  }
  Print(u"GlyphDump: press a key to return to the firmware (it returns by itself in %d s)\n",
        int(Seconds));
  if (Keyboard == nullptr) return;
  for (UINTN Poll = 0; Poll < Seconds * 1000 * 1000 / kPollMicroseconds; ++Poll) {
    if (Keyboard->ReadKeyStroke(Keyboard, &Key) == EFI_SUCCESS) return;
    gBS->Stall(kPollMicroseconds);
  }
}
