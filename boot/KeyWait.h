// The start-up image's last step: it gives the firmware back on a key, or by
// itself after a while, so that a machine without a keyboard boots on.
#pragma once

#include "uefi-helpers/Uefi.h"

// Says so on the console, then waits for a key on the firmware's console input
// for at most Seconds, in the firmware's Stall steps. Keys pressed before the
// prompt do not count; without a console input it returns at once.
VOID WaitForKey(UINTN Seconds);
