#include "app/GlyphDump.h"

#include "report/GlyphReport.h"
#include "uefi/BootServices.h"
#include "uefi/Print.h"

namespace {

constexpr CHAR16 kProbeCharacter = u'Z';

// The font service allocates the record and its bitmap from the pool and hands
// both to the caller.
VOID FreeGlyph(EFI_IMAGE_OUTPUT *Glyph) {
  if (Glyph->Image.Bitmap != nullptr) gBS->FreePool(Glyph->Image.Bitmap);
  gBS->FreePool(Glyph);
}

}  // namespace

int GlyphDumpMain(int, CHAR16 **) {
  EFI_HII_FONT_PROTOCOL *Font = nullptr;
  EFI_STATUS Status = LocateProtocol(&Font);
  if (Status != EFI_SUCCESS || Font == nullptr) {
    Print(u"Error when LocateProtocol gEfiHiiFontProtocolGuid. Code[%r]\n", Status);
    return 0;
  }

  EFI_IMAGE_OUTPUT *Glyph = nullptr;
  Status = Font->GetGlyph(Font, kProbeCharacter, nullptr, &Glyph, nullptr);
  // An image whose pixels have no bitmap cannot be read: it counts as no image.
  if (Glyph != nullptr && Glyph->Image.Bitmap == nullptr && Glyph->Width != 0 &&
      Glyph->Height != 0) {
    FreeGlyph(Glyph);
    Glyph = nullptr;
  }
  if (Glyph == nullptr) {
    Print(u"Error when GetGlyph. Code[%r]\n", Status);
    return 0;
  }

  PrintGlyphReport(Glyph);
  FreeGlyph(Glyph);
  return 0;
}
