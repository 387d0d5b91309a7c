/*
 * Defines the three firmware globals, null until something records them.
 */
#include "BootServicesTable.h"

EFI_HANDLE gImageHandle;
EFI_SYSTEM_TABLE *gST;
EFI_BOOT_SERVICES *gBS;
