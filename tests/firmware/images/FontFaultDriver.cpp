// A boot-service driver for the firmware tests. Loaded by the shell before
// GlyphDump runs, it changes what the firmware answers for the font protocol,
// as the shell variable GlyphDumpCase says at each request:
//   "locate:<hex>"       LocateProtocol for the font GUID answers that status
//                        and no interface;
//   "locate-font:<hex>"  it answers that status with our font's interface;
//   "glyph:<name>"       it answers success with our font, whose glyph member
//                        returns the named case (GlyphCases.h) from the pool;
//   unset                everything passes through to the firmware.
// Every other caller and GUID passes through untouched. Blocks it handed out
// are poisoned when they come back, and a second free of one is refused.
#include "GlyphCases.h"
#include "tests/firmware/images/FontFault.h"
#include "uefi-helpers/HelperImage.h"
#include "uefi-helpers/InstallProtocol.h"
#include "uefi-helpers/TableCrc.h"
#include "uefi-helpers/Text.h"
#include "uefi/BootServices.h"

namespace {

EFI_LOCATE_PROTOCOL gFirmwareLocateProtocol;
EFI_FREE_POOL gFirmwareFreePool;
FONT_FAULT_PROTOCOL gTally;

// A block handed out for the last request. When it comes back it is poisoned
// and kept until the next request, so that nobody else gets its address in
// between: a second free of it is then surely a second free.
struct HANDED_BLOCK {
  VOID *Address;
  UINTN Size;
  bool Returned;
  UINT8 Poison;
};
HANDED_BLOCK gRecord;
HANDED_BLOCK gBitmap;

bool ParseHex(const CHAR16 *Text, EFI_STATUS *Value) {
  if (*Text == 0) return false;
  *Value = 0;
  for (; *Text != 0; ++Text) {
    UINTN Digit;
    if (*Text >= u'0' && *Text <= u'9') Digit = UINTN(*Text - u'0');
    else if (*Text >= u'A' && *Text <= u'F') Digit = UINTN(*Text - u'A' + 10);
    else if (*Text >= u'a' && *Text <= u'f') Digit = UINTN(*Text - u'a' + 10);
    else return false;
    *Value = (*Value << 4) | Digit;
  }
  return true;
}

// The case for this request; empty when the variable is unset.
VOID ReadCase(CHAR16 (&Case)[64]) {
  UINTN Size = sizeof(Case) - sizeof(CHAR16);
  if (gST->RuntimeServices->GetVariable(u"GlyphDumpCase", &gEfiShellVariableGuid, nullptr, &Size,
                                        Case) != EFI_SUCCESS) {
    Case[0] = 0;
    return;
  }
  Case[Size / sizeof(CHAR16)] = 0;
}

// What a glyph member answers when GlyphDump asked for it wrongly: a picture no
// expected text holds.
const EFI_GRAPHICS_OUTPUT_BLT_PIXEL kWrongPixel[] = {{0xEE, 0xEE, 0xEE, 0}};
const GLYPH_CASE kWrongRequest = {u"", EFI_SUCCESS, true, 1, 1, kWrongPixel, u""};

const GLYPH_CASE *FindGlyphCase(const CHAR16 *Name) {
  for (const GLYPH_CASE &Case : kGlyphCases) {
    if (SameText(Name, Case.Name)) return &Case;
  }
  return nullptr;
}

const GLYPH_CASE *gGlyphCase;

// A record read after its free shows a 0 by 0 glyph; a bitmap, AF bytes.
VOID *Hand(HANDED_BLOCK *Block, UINTN Size, UINT8 Poison) {
  *Block = HANDED_BLOCK{nullptr, Size, false, Poison};
  if (gBS->AllocatePool(EfiBootServicesData, Size, &Block->Address) != EFI_SUCCESS) {
    Block->Address = nullptr;
  }
  return Block->Address;
}

VOID Release(HANDED_BLOCK *Block) {
  if (Block->Returned) gFirmwareFreePool(Block->Address);
  *Block = HANDED_BLOCK{};
}

EFI_STATUS AnswerImage(const GLYPH_CASE &Case, EFI_IMAGE_OUTPUT **Blt) {
  gTally = FONT_FAULT_PROTOCOL{};
  Release(&gRecord);
  Release(&gBitmap);
  if (!Case.GivesImage) return Case.Status;

  const UINTN Pixels = UINTN(Case.Width) * Case.Height;
  auto *Record = static_cast<EFI_IMAGE_OUTPUT *>(Hand(&gRecord, sizeof(EFI_IMAGE_OUTPUT), 0x00));
  auto *Bitmap = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(
      Hand(&gBitmap, (Pixels != 0 ? Pixels : 1) * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL), 0xAF));
  if (Record == nullptr || Bitmap == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN Index = 0; Index < Pixels; ++Index) Bitmap[Index] = Case.Pixels[Index];
  Record->Width = Case.Width;
  Record->Height = Case.Height;
  Record->Image.Bitmap = Bitmap;
  gTally.RecordsHanded = gTally.BitmapsHanded = 1;
  *Blt = Record;
  return Case.Status;
}

EFI_STATUS EFIAPI GetGlyph(const EFI_HII_FONT_PROTOCOL *, CHAR16 Char,
                           const EFI_FONT_DISPLAY_INFO *StringInfo, EFI_IMAGE_OUTPUT **Blt,
                           UINTN *Baseline) {
  if (Blt == nullptr) return EFI_INVALID_PARAMETER;
  const bool AskedRightly =
      Char == u'Z' && StringInfo == nullptr && *Blt == nullptr && Baseline == nullptr;
  return AnswerImage(AskedRightly && gGlyphCase != nullptr ? *gGlyphCase : kWrongRequest, Blt);
}

EFI_HII_FONT_PROTOCOL gFont = {nullptr, nullptr, GetGlyph, nullptr};

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *Registration,
                                 VOID **Interface) {
  if (Protocol != nullptr && CompareGuid(*Protocol, EFI_HII_FONT_PROTOCOL::Guid)) {
    CHAR16 Case[64];
    ReadCase(Case);
    const CHAR16 *Rest;
    EFI_STATUS Status;
    if (StartsWith(Case, u"locate:", &Rest) && ParseHex(Rest, &Status)) {
      if (Interface != nullptr) *Interface = nullptr;
      return Status;
    }
    if (StartsWith(Case, u"locate-font:", &Rest) && ParseHex(Rest, &Status)) {
      if (Interface != nullptr) *Interface = &gFont;
      gGlyphCase = nullptr;
      return Status;
    }
    if (StartsWith(Case, u"glyph:", &Rest) && (gGlyphCase = FindGlyphCase(Rest)) != nullptr) {
      if (Interface == nullptr) return EFI_INVALID_PARAMETER;
      *Interface = &gFont;
      return EFI_SUCCESS;
    }
  }
  return gFirmwareLocateProtocol(Protocol, Registration, Interface);
}

// True when Buffer is Block: counts its return and poisons it, so that a read
// after the free shows in the output. A second free is refused.
bool TakeBack(HANDED_BLOCK *Block, VOID *Buffer, UINT32 *Returned, EFI_STATUS *Status) {
  if (Buffer == nullptr || Buffer != Block->Address) return false;
  if (Block->Returned) {
    ++gTally.FreedTwice;
    *Status = EFI_INVALID_PARAMETER;
    return true;
  }
  Block->Returned = true;
  ++*Returned;
  auto *Bytes = static_cast<UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Block->Size; ++Index) Bytes[Index] = Block->Poison;
  *Status = EFI_SUCCESS;
  return true;
}

EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  EFI_STATUS Status;
  if (TakeBack(&gRecord, Buffer, &gTally.RecordsReturned, &Status) ||
      TakeBack(&gBitmap, Buffer, &gTally.BitmapsReturned, &Status)) {
    return Status;
  }
  return gFirmwareFreePool(Buffer);
}

// Offers the tally, then hooks the two boot services.
EFI_STATUS InstallHooks() {
  EFI_HANDLE Handle = nullptr;
  const EFI_STATUS Status = InstallProtocol(&Handle, &gTally);
  if (Status != EFI_SUCCESS) return Status;

  gFirmwareLocateProtocol = gBS->LocateProtocol;
  gFirmwareFreePool = gBS->FreePool;
  gBS->LocateProtocol = LocateProtocol;
  gBS->FreePool = FreePool;
  UpdateTableCrc(&gBS->Hdr);
  return EFI_SUCCESS;
}

}  // namespace

HELPER_IMAGE_ENTRY(InstallHooks)
