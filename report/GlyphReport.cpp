#include "report/GlyphReport.h"

#include "uefi/Print.h"

namespace {

// The dump's channels are the pixel's first three bytes, in dump order: one
// loop reads them by offset, so that a start runs one copy of it, not three.
constexpr UINTN kDumpChannels = 3;
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL, Blue) == 0 &&
                  __builtin_offsetof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL, Green) == 1 &&
                  __builtin_offsetof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL, Red) == 2,
              "blue, green and red are the pixel's bytes 0, 1 and 2");

const UINT8 *RowBytes(const EFI_IMAGE_OUTPUT *Image, UINTN Y) {
  return reinterpret_cast<const UINT8 *>(Image->Image.Bitmap + Y * Image->Width);
}

}  // namespace

VOID PrintGlyphReport(const EFI_IMAGE_OUTPUT *Image) {
  const UINTN Width = Image->Width;
  const UINTN Height = Image->Height;
  constexpr UINTN Stride = sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);

  Print(u"This is [%d]x[%d]\n", int(Image->Width), int(Image->Height));

  // The dump's rows, then the picture's, in one loop, and a row's cells in
  // one: a dump row has three runs of them, its channels; a picture row one,
  // of blue bytes. A start then runs one copy of each walk. A picture cell's
  // format has no directive, and Print takes no argument for it.
  for (UINTN Line = 0; Line < 2 * Height; ++Line) {
    const bool InDump = Line < Height;
    const UINT8 *const Row = RowBytes(Image, InDump ? Line : Line - Height);
    const UINTN Runs = InDump ? kDumpChannels : 1;
    for (UINTN Channel = 0; Channel < Runs; ++Channel) {
      if (Channel != 0) Print(u"   ");
      for (UINTN At = Channel; At < Width * Stride; At += Stride) {
        const UINT8 Byte = Row[At];
        Print(InDump ? u"%2X" : Byte != 0 ? u"*" : u" ", Byte);
      }
    }
    Print(u"\n");
  }
}
