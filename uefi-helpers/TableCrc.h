// The CRC32 a UEFI table's header carries: the firmware's CRC-32 of the
// header's HeaderSize bytes, taken with the CRC32 field itself as zero. A
// helper image that changes a table (the console in the system table, a boot
// service) puts it right again; a check reads it back. Static inline, as the
// text helpers are.
#pragma once

#include "uefi-helpers/Uefi.h"
#include "uefi/BootServices.h"

// Sets Header's CRC32 to that of the table it heads as it stands now.
static inline VOID UpdateTableCrc(EFI_TABLE_HEADER *Header) {
  Header->CRC32 = 0;
  UINT32 Crc = 0;
  gBS->CalculateCrc32(Header, Header->HeaderSize, &Crc);
  Header->CRC32 = Crc;
}

// Whether Header's CRC32 is that of its table. The header is left as it was.
static inline bool TableCrcIsRight(EFI_TABLE_HEADER *Header) {
  const UINT32 Stored = Header->CRC32;
  UpdateTableCrc(Header);
  const bool Right = Header->CRC32 == Stored;
  Header->CRC32 = Stored;
  return Right;
}
