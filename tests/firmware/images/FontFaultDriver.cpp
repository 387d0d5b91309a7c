// A boot-service driver for the firmware tests. Loaded by the shell before
// GlyphDump runs, it changes what the firmware answers for the font protocol,
// as the shell variable GlyphDumpCase says at each request:
//   "locate:<hex>"  LocateProtocol for the font GUID answers that status;
//   "glyph:<name>"  it answers success with our font, whose glyph member
//                   returns the named image from the pool;
//   unset           everything passes through to the firmware.
// Every other caller and GUID passes through untouched.
#include "../../../uefi/BootServicesTable.h"
#include "FontFault.h"

namespace {

EFI_LOCATE_PROTOCOL gFirmwareLocateProtocol;
EFI_FREE_POOL gFirmwareFreePool;
FONT_FAULT_PROTOCOL gTally;
VOID *gLastRecord;
VOID *gLastBitmap;

bool StartsWith(const CHAR16 *Text, const CHAR16 *Prefix, const CHAR16 **Rest) {
  while (*Prefix != 0) {
    if (*Text++ != *Prefix++) return false;
  }
  *Rest = Text;
  return true;
}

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
  if (gST->RuntimeServices->GetVariable(u"GlyphDumpCase", &kShellVariableGuid, nullptr, &Size,
                                        Case) != EFI_SUCCESS) {
    Case[0] = 0;
    return;
  }
  Case[Size / sizeof(CHAR16)] = 0;
}

struct GLYPH_CASE {
  const CHAR16 *Name;
  EFI_STATUS Status;
  bool GivesImage;
  UINT16 Width;
  UINT16 Height;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Pixels[2];
};

const GLYPH_CASE kGlyphCases[] = {
    {u"two-by-one", EFI_SUCCESS, true, 2, 1, {{0x00, 0x10, 0xFF, 0}, {0xAB, 0x00, 0x01, 0}}},
    {u"height-zero", EFI_SUCCESS, true, 8, 0, {}},
    {u"width-zero", EFI_SUCCESS, true, 0, 2, {}},
    {u"blue-01", EFI_SUCCESS, true, 2, 1, {{0x01, 0x00, 0x00, 0}, {0x00, 0x00, 0x00, 0}}},
    {u"green-red-only", EFI_SUCCESS, true, 2, 1, {{0x00, 0xFF, 0x00, 0}, {0x00, 0x00, 0xFF, 0}}},
    {u"widest", EFI_SUCCESS, true, 65535, 0, {}},
    {u"warning-with-image", EFI_WARN_UNKNOWN_GLYPH, true, 2, 1,
     {{0x00, 0x10, 0xFF, 0}, {0xAB, 0x00, 0x01, 0}}},
    {u"error-no-image", EFI_NOT_FOUND, false, 0, 0, {}},
};

// What a glyph member answers when GlyphDump asked for it wrongly: a picture no
// expected text holds.
const GLYPH_CASE kWrongRequest = {u"", EFI_SUCCESS, true, 1, 1, {{0xEE, 0xEE, 0xEE, 0}}};

const GLYPH_CASE *FindGlyphCase(const CHAR16 *Name) {
  for (const GLYPH_CASE &Case : kGlyphCases) {
    const CHAR16 *Rest;
    if (StartsWith(Name, Case.Name, &Rest) && *Rest == 0) return &Case;
  }
  return nullptr;
}

const GLYPH_CASE *gGlyphCase;

EFI_STATUS AnswerImage(const GLYPH_CASE &Case, EFI_IMAGE_OUTPUT **Blt) {
  gTally = FONT_FAULT_PROTOCOL{};
  gLastRecord = gLastBitmap = nullptr;
  if (!Case.GivesImage) return Case.Status;

  EFI_IMAGE_OUTPUT *Record = nullptr;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Bitmap = nullptr;
  const UINTN Pixels = UINTN(Case.Width) * Case.Height;
  if (gBS->AllocatePool(EfiBootServicesData, sizeof(*Record), reinterpret_cast<VOID **>(&Record)) !=
          EFI_SUCCESS ||
      gBS->AllocatePool(EfiBootServicesData, (Pixels ? Pixels : 1) * sizeof(*Bitmap),
                        reinterpret_cast<VOID **>(&Bitmap)) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN Index = 0; Index < Pixels; ++Index) Bitmap[Index] = Case.Pixels[Index];
  Record->Width = Case.Width;
  Record->Height = Case.Height;
  Record->Image.Bitmap = Bitmap;
  gLastRecord = Record;
  gLastBitmap = Bitmap;
  gTally.RecordsHanded = gTally.BitmapsHanded = 1;
  *Blt = Record;
  return Case.Status;
}

EFI_STATUS EFIAPI GetGlyph(const EFI_HII_FONT_PROTOCOL *, CHAR16 Char,
                           const EFI_FONT_DISPLAY_INFO *StringInfo, EFI_IMAGE_OUTPUT **Blt,
                           UINTN *) {
  if (Blt == nullptr) return EFI_INVALID_PARAMETER;
  const bool AskedRightly = Char == u'Z' && StringInfo == nullptr && *Blt == nullptr;
  return AnswerImage(AskedRightly ? *gGlyphCase : kWrongRequest, Blt);
}

EFI_HII_FONT_PROTOCOL gFont = {nullptr, nullptr, GetGlyph, nullptr};

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *Registration,
                                 VOID **Interface) {
  if (Protocol != nullptr && CompareGuid(*Protocol, gEfiHiiFontProtocolGuid)) {
    CHAR16 Case[64];
    ReadCase(Case);
    const CHAR16 *Rest;
    EFI_STATUS Status;
    if (StartsWith(Case, u"locate:", &Rest) && ParseHex(Rest, &Status)) {
      if (Interface != nullptr) *Interface = nullptr;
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

EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  if (Buffer != nullptr && Buffer == gLastRecord) {
    ++gTally.RecordsReturned;
    gLastRecord = nullptr;
  } else if (Buffer != nullptr && Buffer == gLastBitmap) {
    ++gTally.BitmapsReturned;
    gLastBitmap = nullptr;
  }
  return gFirmwareFreePool(Buffer);
}

VOID UpdateCrc(EFI_TABLE_HEADER *Header) {
  Header->CRC32 = 0;
  UINT32 Crc = 0;
  gBS->CalculateCrc32(Header, Header->HeaderSize, &Crc);
  Header->CRC32 = Crc;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI FontFaultEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RecordTables(ImageHandle, SystemTable);

  EFI_HANDLE Handle = nullptr;
  const EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Handle, &kFontFaultProtocolGuid, EFI_NATIVE_INTERFACE, &gTally);
  if (Status != EFI_SUCCESS) return Status;

  gFirmwareLocateProtocol = gBS->LocateProtocol;
  gFirmwareFreePool = gBS->FreePool;
  gBS->LocateProtocol = LocateProtocol;
  gBS->FreePool = FreePool;
  UpdateCrc(&gBS->Hdr);
  return EFI_SUCCESS;
}
