// The test driver's view for the other test images: what it handed out from
// the pool for the last glyph request, and what came back.
#pragma once

#include "uefi/Uefi.h"

struct FONT_FAULT_PROTOCOL {
  // 6C1D4F5E-2A7B-4C3D-9E8F-5A6B7C8D9E0F: test-only, never seen outside our tests.
  static constexpr EFI_GUID Guid = {
      0x6c1d4f5e, 0x2a7b, 0x4c3d, {0x9e, 0x8f, 0x5a, 0x6b, 0x7c, 0x8d, 0x9e, 0x0f}};

  UINT32 RecordsHanded;
  UINT32 BitmapsHanded;
  UINT32 RecordsReturned;
  UINT32 BitmapsReturned;
  UINT32 FreedTwice;  // frees of a block already returned: refused, never passed on
};
