// Prints what the test driver handed out for the last glyph request and what
// is still outstanding, so that a test sees GlyphDump return both to the pool;
// and whether the boot services table's CRC still matches the table.
#include "../../../uefi/BootServicesTable.h"
#include "../../../uefi/Print.h"
#include "FontFault.h"

extern "C" EFI_STATUS EFIAPI PoolCheckEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RecordTables(ImageHandle, SystemTable);

  FONT_FAULT_PROTOCOL *Tally = nullptr;
  if (gBS->LocateProtocol(&kFontFaultProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Tally)) !=
      EFI_SUCCESS) {
    Print(u"PoolCheck: the test driver is not loaded\n");
    return EFI_NOT_FOUND;
  }
  Print(u"Pool: handed record %d bitmap %d, outstanding record %d bitmap %d\n",
        int(Tally->RecordsHanded), int(Tally->BitmapsHanded),
        int(Tally->RecordsHanded - Tally->RecordsReturned),
        int(Tally->BitmapsHanded - Tally->BitmapsReturned));
  const UINT32 Stored = gBS->Hdr.CRC32;
  UINT32 Computed = 0;
  gBS->Hdr.CRC32 = 0;
  gBS->CalculateCrc32(&gBS->Hdr, gBS->Hdr.HeaderSize, &Computed);
  gBS->Hdr.CRC32 = Stored;
  Print(Computed == Stored ? u"Boot services CRC: right\n" : u"Boot services CRC: wrong\n");
  return EFI_SUCCESS;
}
