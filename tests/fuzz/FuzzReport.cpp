// The glyph report against a reference model of its text, for random images
// up to 64 by 64 with random bytes. The model builds the text the report's
// description gives (the size line; per row the blue, green and red bytes in
// hex, three spaces apart; per row a "*" where blue is not zero) straight
// from the input's bytes, and the console checks the report's text against
// it as it arrives.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "report/GlyphReport.h"
#include "tests/fuzz/CheckedConsole.h"

namespace {

constexpr size_t kChannels = 4;  // blue, green, red, reserved

// Room for the report of the largest image: its size line, and per row the
// three channels' hex and the picture, each with its line end.
constexpr size_t kMaxSide = 64;
constexpr size_t kDumpLine = kMaxSide * 2 * 3 + 3 + 3 + 2;
constexpr size_t kPictureLine = kMaxSide + 2;
constexpr size_t kMaxReport = 32 + kMaxSide * (kDumpLine + kPictureLine);

CHAR16 *AppendText(CHAR16 *To, const char16_t *Text) {
  while (*Text != 0) *To++ = *Text++;
  return To;
}

CHAR16 *AppendNumber(CHAR16 *To, size_t Value) {
  for (char Digit : std::to_string(Value)) *To++ = char16_t(Digit);
  return To;
}

// The report's text for the image whose pixels' bytes are at Bytes, into
// Text; returns its length.
size_t ReferenceReport(size_t Width, size_t Height, const uint8_t *Bytes, CHAR16 *Text) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  CHAR16 *To = AppendText(Text, u"This is [");
  To = AppendNumber(To, Width);
  To = AppendText(To, u"]x[");
  To = AppendNumber(To, Height);
  To = AppendText(To, u"]\r\n");
  for (size_t Y = 0; Y < Height; ++Y) {
    for (size_t Channel = 0; Channel < 3; ++Channel) {
      if (Channel != 0) To = AppendText(To, u"   ");
      for (size_t X = 0; X < Width; ++X) {
        const uint8_t Byte = Bytes[(Y * Width + X) * kChannels + Channel];
        *To++ = kHex[Byte >> 4];
        *To++ = kHex[Byte & 0xF];
      }
    }
    To = AppendText(To, u"\r\n");
  }
  for (size_t Y = 0; Y < Height; ++Y) {
    for (size_t X = 0; X < Width; ++X) {
      *To++ = Bytes[(Y * Width + X) * kChannels] != 0 ? u'*' : u' ';
    }
    To = AppendText(To, u"\r\n");
  }
  return size_t(To - Text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  checked_console::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 2) return 0;
  const size_t Width = Data[0] % (kMaxSide + 1);
  const size_t Height = Data[1] % (kMaxSide + 1);
  // The pixels' bytes: the input's after its two size bytes, zero past its end.
  static std::vector<uint8_t> Bytes;
  Bytes.assign(Width * Height * kChannels, 0);
  std::copy(Data + 2, Data + std::min(Bytes.size() + 2, Size), Bytes.begin());
  // Exactly Width times Height pixels, so that any read past them is caught.
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Pixels(Width * Height);
  if (!Pixels.empty()) std::memcpy(Pixels.data(), Bytes.data(), Bytes.size());
  EFI_IMAGE_OUTPUT Image{UINT16(Width), UINT16(Height), {Pixels.empty() ? nullptr : Pixels.data()}};

  static CHAR16 Expected[kMaxReport];
  checked_console::Expect(Expected, ReferenceReport(Width, Height, Bytes.data(), Expected), false);
  PrintGlyphReport(&Image);
  checked_console::CheckComplete();
  if (!Pixels.empty() && std::memcmp(Pixels.data(), Bytes.data(), Bytes.size()) != 0) {
    std::abort();
  }
  return 0;
}
