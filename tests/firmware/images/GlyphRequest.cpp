// GlyphDump's calls to the firmware without its report: locates the font
// service, asks it for the glyph of "Z" as GlyphDump does and hands the image
// back to the pool, printing nothing. Started beside GlyphDump and the replay
// in the same boot (make bench), it tells what the font service and the pool
// cost of GlyphDump's run, apart from the console's share and our formatting.
#include "uefi/BootServices.h"
#include "uefi/ShellApplication.h"

namespace {

int GlyphRequestMain(int, CHAR16 **) {
  EFI_HII_FONT_PROTOCOL *Font = nullptr;
  if (LocateProtocol(&Font) != EFI_SUCCESS || Font == nullptr) return 0;
  EFI_IMAGE_OUTPUT *Glyph = nullptr;
  Font->GetGlyph(Font, u'Z', nullptr, &Glyph, nullptr);
  if (Glyph != nullptr) {
    if (Glyph->Image.Bitmap != nullptr) gBS->FreePool(Glyph->Image.Bitmap);
    gBS->FreePool(Glyph);
  }
  return 0;
}

}  // namespace

SHELL_APP_MAIN(GlyphRequestMain)
