// Prints what the test driver handed out for the last glyph request, what is
// still outstanding and how many frees it refused as second frees, so that a
// test sees GlyphDump return both blocks to the pool exactly once; and whether
// the boot services table's CRC still matches the table.
#include "tests/firmware/images/FontFault.h"
#include "uefi-helpers/HelperImage.h"
#include "uefi-helpers/TableCrc.h"
#include "uefi/BootServices.h"
#include "uefi/Print.h"

namespace {

EFI_STATUS ReportPool() {
  FONT_FAULT_PROTOCOL *Tally = nullptr;
  if (LocateProtocol(&Tally) != EFI_SUCCESS) {
    Print(u"PoolCheck: the test driver is not loaded\n");
    return EFI_NOT_FOUND;
  }
  Print(u"Pool: handed record %d bitmap %d, outstanding record %d bitmap %d, freed twice %d\n",
        int(Tally->RecordsHanded), int(Tally->BitmapsHanded),
        int(Tally->RecordsHanded - Tally->RecordsReturned),
        int(Tally->BitmapsHanded - Tally->BitmapsReturned), int(Tally->FreedTwice));
  Print(TableCrcIsRight(&gBS->Hdr) ? u"Boot services CRC: right\n"
                                    : u"Boot services CRC: wrong\n");
  return EFI_SUCCESS;
}

}  // namespace

HELPER_IMAGE_ENTRY(ReportPool)
