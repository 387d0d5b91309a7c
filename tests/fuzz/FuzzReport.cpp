// The glyph report against a reference model of its text, for random images
// up to 64 by 64 with random bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "report/GlyphReport.h"
#include "tests/support/FakeFirmware.h"

namespace {

std::u16string ReferenceReport(unsigned Width, unsigned Height, const std::vector<uint8_t> &Bytes) {
  std::string Text = "This is [" + std::to_string(Width) + "]x[" + std::to_string(Height) + "]\r\n";
  auto Byte = [&](unsigned X, unsigned Y, unsigned Channel) {
    return Bytes[(Y * Width + X) * 4 + Channel];
  };
  char Hex[3];
  for (unsigned Y = 0; Y < Height; ++Y) {
    for (unsigned Channel = 0; Channel < 3; ++Channel) {
      if (Channel != 0) Text += "   ";
      for (unsigned X = 0; X < Width; ++X) {
        (void)std::snprintf(Hex, sizeof Hex, "%02X", Byte(X, Y, Channel));
        Text += Hex;
      }
    }
    Text += "\r\n";
  }
  for (unsigned Y = 0; Y < Height; ++Y) {
    for (unsigned X = 0; X < Width; ++X) Text += Byte(X, Y, 0) != 0 ? '*' : ' ';
    Text += "\r\n";
  }
  return std::u16string(Text.begin(), Text.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 2) return 0;
  const unsigned Width = Data[0] % 65;
  const unsigned Height = Data[1] % 65;
  // Exactly Width times Height pixels, so that any read past them is caught.
  std::vector<uint8_t> Bytes(size_t(Width) * Height * 4);
  for (size_t Index = 0; Index < Bytes.size() && Index + 2 < Size; ++Index) {
    Bytes[Index] = Data[Index + 2];
  }
  const std::vector<uint8_t> Original = Bytes;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Pixels(size_t(Width) * Height);
  if (!Pixels.empty()) std::memcpy(Pixels.data(), Bytes.data(), Bytes.size());
  EFI_IMAGE_OUTPUT Image{UINT16(Width), UINT16(Height), {Pixels.empty() ? nullptr : Pixels.data()}};

  FakeFirmware Firmware;
  Firmware.KeepWrites = false;
  PrintGlyphReport(&Image);
  if (Firmware.Console() != ReferenceReport(Width, Height, Bytes)) std::abort();
  if (!Pixels.empty() && std::memcmp(Pixels.data(), Original.data(), Original.size()) != 0) {
    std::abort();
  }
  return 0;
}
