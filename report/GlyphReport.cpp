/*
 * Prints an image as text in two passes over its rows: hex values in three side-by-side blocks,
 * then a picture drawn from the blue channel alone.
 */
#include "report/GlyphReport.h"

#include "uefi/Print.h"

namespace {

// Rows follow each other without padding, so Width is also the stride: at Width 8, row 2 starts at
// pixel 16.
const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Row(const EFI_IMAGE_OUTPUT *Image, UINTN Y) {
  return Image->Image.Bitmap + Y * Image->Width;
}

// Channels in dump order; each is one byte of EFI_GRAPHICS_OUTPUT_BLT_PIXEL.
UINT8 Blue(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &Pixel) { return Pixel.Blue; }
UINT8 Green(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &Pixel) { return Pixel.Green; }
UINT8 Red(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &Pixel) { return Pixel.Red; }

VOID PrintChannel(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixels, UINTN Width,
                  UINT8 (*Channel)(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &)) {
  for (UINTN X = 0; X < Width; ++X) Print(u"%2X", Channel(Pixels[X]));
}

}  // namespace

VOID PrintGlyphReport(const EFI_IMAGE_OUTPUT *Image) {
  const UINTN Width = Image->Width;
  const UINTN Height = Image->Height;

  Print(u"This is [%d]x[%d]\n", int(Image->Width), int(Image->Height));

  for (UINTN Y = 0; Y < Height; ++Y) {
    PrintChannel(Row(Image, Y), Width, Blue);
    Print(u"   ");
    PrintChannel(Row(Image, Y), Width, Green);
    Print(u"   ");
    PrintChannel(Row(Image, Y), Width, Red);
    Print(u"\n");
  }

  for (UINTN Y = 0; Y < Height; ++Y) {
    const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixels = Row(Image, Y);
    // Any blue value but 0 gives an asterisk, even 1; a pixel with only red or green stays blank.
    for (UINTN X = 0; X < Width; ++X) Print(Pixels[X].Blue != 0 ? u"*" : u" ");
    Print(u"\n");
  }
}
