// What a careful engineer writes by hand for GlyphDump's text: a hex digit
// table, a decimal loop and the status names, each piece handed straight to
// the console. Started beside GlyphDump in the same boot (make bench), it
// tells what GlyphDump's formatting costs beyond a program with none. The
// host test ReplayTest holds its writes to GlyphDump's, call for call.
#include "PlainGlyphDump.h"

#include "uefi/BootServices.h"

namespace {

const CHAR16 kHexDigits[] = u"0123456789ABCDEF";

// The layer's status list in its order: success and the warnings from code 0,
// then the errors from code 1.
#define PLAIN_NAME(Value, Name) u"" Name,
#define PLAIN_STATUS_NAME(Constant, Value, Name) PLAIN_NAME(Value, Name)
const CHAR16 *const kStatusNames[] = {EFI_STATUS_LIST(PLAIN_STATUS_NAME, PLAIN_NAME)};
#undef PLAIN_NAME
#undef PLAIN_STATUS_NAME
constexpr UINTN kNameCount = sizeof(kStatusNames) / sizeof(kStatusNames[0]);
constexpr UINTN kWarningCount = EFI_WARN_STALE_DATA + 1;
static_assert(kNameCount - kWarningCount == (EFI_COMPROMISED_DATA & ~kEfiErrorBit),
              "every error from code 1 to the last has its name");

// A status without a name shows at least this many hex digits of its value.
constexpr UINTN kStatusDigits = 8;
// The longest error line: its call, the longest name or all of a status's
// digits, "]", CR LF and the NUL.
constexpr UINTN kErrorLineChars = 96;
// "This is [65535]x[65535]" with CR LF and the NUL.
constexpr UINTN kSizeLineChars = 32;

VOID Write(const CHAR16 *Text) { gST->ConOut->OutputString(gST->ConOut, Text); }

CHAR16 *Append(CHAR16 *At, const CHAR16 *Text) {
  while (*Text != 0) *At++ = *Text++;
  return At;
}

CHAR16 *AppendDecimal(CHAR16 *At, UINT32 Value) {
  CHAR16 Digits[10];
  UINTN Count = 0;
  do {
    Digits[Count++] = CHAR16(u'0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count != 0) *At++ = Digits[--Count];
  return At;
}

CHAR16 *AppendStatusHex(CHAR16 *At, EFI_STATUS Value) {
  UINTN Count = kStatusDigits;
  while (Count < sizeof(Value) * 2 && (Value >> (Count * 4)) != 0) ++Count;
  while (Count != 0) *At++ = kHexDigits[(Value >> (--Count * 4)) & 0xF];
  return At;
}

const CHAR16 *StatusName(EFI_STATUS Status) {
  const UINTN Code = Status & ~kEfiErrorBit;
  if (!EFI_ERROR(Status)) return Code < kWarningCount ? kStatusNames[Code] : nullptr;
  return Code - 1 < kNameCount - kWarningCount ? kStatusNames[kWarningCount + Code - 1] : nullptr;
}

// "Error when <Call>. Code[<status>]" in one write, as GlyphDump's one Print.
VOID WriteError(const CHAR16 *Call, EFI_STATUS Status) {
  CHAR16 Line[kErrorLineChars];
  CHAR16 *At = Append(Append(Append(Line, u"Error when "), Call), u". Code[");
  const CHAR16 *Name = StatusName(Status);
  At = Name != nullptr ? Append(At, Name) : AppendStatusHex(At, Status);
  *Append(At, u"]\r\n") = 0;
  Write(Line);
}

VOID WriteSizeLine(UINT16 Width, UINT16 Height) {
  CHAR16 Line[kSizeLineChars];
  CHAR16 *At = AppendDecimal(Append(Line, u"This is ["), Width);
  At = AppendDecimal(Append(At, u"]x["), Height);
  *Append(At, u"]\r\n") = 0;
  Write(Line);
}

// One channel of a row, a write a byte: blue, green and red are the pixel's
// bytes 0, 1 and 2.
VOID WriteChannel(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Row, UINTN Width, UINTN Channel) {
  for (UINTN X = 0; X < Width; ++X) {
    const UINT8 Byte = reinterpret_cast<const UINT8 *>(&Row[X])[Channel];
    const CHAR16 Text[] = {kHexDigits[Byte >> 4], kHexDigits[Byte & 0xF], 0};
    Write(Text);
  }
}
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL, Green) == 1 &&
                  offsetof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL, Red) == 2,
              "a pixel's bytes are blue, green, red");

VOID WriteReport(const EFI_IMAGE_OUTPUT *Glyph) {
  const UINTN Width = Glyph->Width;
  const UINTN Height = Glyph->Height;
  WriteSizeLine(Glyph->Width, Glyph->Height);
  for (UINTN Y = 0; Y < Height; ++Y) {
    for (UINTN Channel = 0; Channel < 3; ++Channel) {
      if (Channel != 0) Write(u"   ");
      WriteChannel(Glyph->Image.Bitmap + Y * Width, Width, Channel);
    }
    Write(u"\r\n");
  }
  for (UINTN Y = 0; Y < Height; ++Y) {
    const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Row = Glyph->Image.Bitmap + Y * Width;
    for (UINTN X = 0; X < Width; ++X) Write(Row[X].Blue != 0 ? u"*" : u" ");
    Write(u"\r\n");
  }
}

VOID FreeGlyph(EFI_IMAGE_OUTPUT *Glyph) {
  if (Glyph->Image.Bitmap != nullptr) gBS->FreePool(Glyph->Image.Bitmap);
  gBS->FreePool(Glyph);
}

}  // namespace

int PlainGlyphDumpMain(int, CHAR16 **) {
  EFI_HII_FONT_PROTOCOL *Font = nullptr;
  EFI_STATUS Status = LocateProtocol(&Font);
  if (Status != EFI_SUCCESS || Font == nullptr) {
    WriteError(u"LocateProtocol gEfiHiiFontProtocolGuid", Status);
    return 0;
  }
  EFI_IMAGE_OUTPUT *Glyph = nullptr;
  Status = Font->GetGlyph(Font, u'Z', nullptr, &Glyph, nullptr);
  // Pixels without a bitmap cannot be read: no image, as GlyphDump takes them.
  if (Glyph != nullptr && Glyph->Image.Bitmap == nullptr && Glyph->Width != 0 &&
      Glyph->Height != 0) {
    FreeGlyph(Glyph);
    Glyph = nullptr;
  }
  if (Glyph == nullptr) {
    WriteError(u"GetGlyph", Status);
    return 0;
  }
  WriteReport(Glyph);
  FreeGlyph(Glyph);
  return 0;
}
