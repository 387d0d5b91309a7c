// Host cost of Print and of the report, with the engine compiled as an image
// ships it, beside glibc's snprintf and swprintf making the same text. Print's
// console takes the text and does nothing with it, as does the sink that the
// C library's text is handed to, so each side's own work is measured. Before
// timing anything the program checks that both sides make the same text.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "report/GlyphReport.h"
#include "uefi/BootServices.h"
#include "uefi/Print.h"

namespace {

// Where each side's text goes: nowhere while timing, into these while checking.
bool gKeepText = false;
std::u16string gPrinted;
std::u16string gLibraryText;

EFI_STATUS EFIAPI ConsoleOutput(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *String) {
  if (gKeepText) gPrinted += String;
  benchmark::DoNotOptimize(String[0]);
  return EFI_SUCCESS;
}

template <typename CHAR>
__attribute__((noinline)) void LibrarySink(const CHAR *Text, int Length) {
  if (gKeepText) gLibraryText.append(Text, Text + Length);
  benchmark::DoNotOptimize(Text[0]);
}

struct Console {
  Console() {
    ConOut.OutputString = ConsoleOutput;
    SystemTable.ConOut = &ConOut;
    gST = &SystemTable;
  }
  ~Console() { gST = nullptr; }
  Console(const Console &) = delete;
  Console &operator=(const Console &) = delete;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut{};
  EFI_SYSTEM_TABLE SystemTable{};
};

// Each write of one side, and the same text written by the other.
constexpr int kHexValue = 0xAB;
const char kStatusName[] = "Not Found";
const wchar_t kWideStatusName[] = L"Not Found";

void PrintHex() { Print(u"%2X", kHexValue); }
void SnprintfHex() {
  char Buffer[128];
  LibrarySink(Buffer, std::snprintf(Buffer, sizeof Buffer, "%02X", kHexValue));
}
void SwprintfHex() {
  wchar_t Buffer[128];
  LibrarySink(Buffer, std::swprintf(Buffer, 128, L"%02X", kHexValue));
}

void PrintStatusLine() {
  Print(u"Error when LocateProtocol gEfiHiiFontProtocolGuid. Code[%r]\n", EFI_NOT_FOUND);
}
void SnprintfStatusLine() {
  char Buffer[128];
  LibrarySink(Buffer,
              std::snprintf(Buffer, sizeof Buffer,
                            "Error when LocateProtocol gEfiHiiFontProtocolGuid. Code[%s]\r\n",
                            kStatusName));
}
void SwprintfStatusLine() {
  wchar_t Buffer[128];
  LibrarySink(Buffer,
              std::swprintf(Buffer, 128,
                            L"Error when LocateProtocol gEfiHiiFontProtocolGuid. Code[%ls]\r\n",
                            kWideStatusName));
}

// An image whose bytes vary, blue zero now and then.
struct TestImage {
  TestImage(UINT16 Width, UINT16 Height) : Pixels(size_t(Width) * Height) {
    for (size_t Index = 0; Index < Pixels.size(); ++Index) {
      Pixels[Index] = {UINT8(Index * 7), UINT8(Index * 3), UINT8(Index), 0};
    }
    Image = EFI_IMAGE_OUTPUT{Width, Height, {Pixels.data()}};
  }
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Pixels;
  EFI_IMAGE_OUTPUT Image{};
};

// The report's text through snprintf, one write for each of the report's Prints.
__attribute__((format(printf, 1, 2))) void Write(const char *Format, ...) {
  char Buffer[128];
  va_list Arguments;
  va_start(Arguments, Format);
  LibrarySink(Buffer, std::vsnprintf(Buffer, sizeof Buffer, Format, Arguments));
  va_end(Arguments);
}
void SnprintfReport(const EFI_IMAGE_OUTPUT *Image) {
  const UINTN Width = Image->Width;
  Write("This is [%d]x[%d]\r\n", int(Image->Width), int(Image->Height));
  for (UINTN Y = 0; Y < Image->Height; ++Y) {
    const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Row = Image->Image.Bitmap + Y * Width;
    for (UINTN X = 0; X < Width; ++X) Write("%02X", Row[X].Blue);
    Write("   ");
    for (UINTN X = 0; X < Width; ++X) Write("%02X", Row[X].Green);
    Write("   ");
    for (UINTN X = 0; X < Width; ++X) Write("%02X", Row[X].Red);
    Write("\r\n");
  }
  for (UINTN Y = 0; Y < Image->Height; ++Y) {
    const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Row = Image->Image.Bitmap + Y * Width;
    for (UINTN X = 0; X < Width; ++X) Write(Row[X].Blue != 0 ? "*" : " ");
    Write("\r\n");
  }
}

const TestImage kGlyph(8, 19);
const TestImage kLargeImage(256, 256);

template <void (*WRITE)()>
void Repeat(benchmark::State &State) {
  Console Quiet;
  for (auto _ : State) {
    (void)_;  // the loop variable only counts iterations
    WRITE();
  }
}

template <const TestImage *IMAGE, void (*REPORT)(const EFI_IMAGE_OUTPUT *)>
void RepeatReport(benchmark::State &State) {
  Console Quiet;
  for (auto _ : State) {
    (void)_;
    REPORT(&IMAGE->Image);
  }
}

// Runs each side once with its text kept; false, naming the pair, when they differ.
bool SameText(const char *Name, void (*PrintSide)(), void (*LibrarySide)()) {
  Console Keep;
  gKeepText = true;
  gPrinted.clear();
  gLibraryText.clear();
  PrintSide();
  LibrarySide();
  gKeepText = false;
  if (gPrinted == gLibraryText && !gPrinted.empty()) return true;
  (void)std::fprintf(stderr, "print_bench: %s: Print and the C library make different text\n",
                     Name);
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  const bool Same = SameText("hex", PrintHex, SnprintfHex) &&
              SameText("hex", PrintHex, SwprintfHex) &&
              SameText("status line", PrintStatusLine, SnprintfStatusLine) &&
              SameText("status line", PrintStatusLine, SwprintfStatusLine) &&
              SameText("report 8x19", [] { PrintGlyphReport(&kGlyph.Image); },
                       [] { SnprintfReport(&kGlyph.Image); }) &&
              SameText("report 256x256", [] { PrintGlyphReport(&kLargeImage.Image); },
                       [] { SnprintfReport(&kLargeImage.Image); });
  if (!Same) return 1;

  benchmark::RegisterBenchmark("Hex/Print", Repeat<PrintHex>);
  benchmark::RegisterBenchmark("Hex/snprintf", Repeat<SnprintfHex>);
  benchmark::RegisterBenchmark("Hex/swprintf", Repeat<SwprintfHex>);
  benchmark::RegisterBenchmark("StatusLine/Print", Repeat<PrintStatusLine>);
  benchmark::RegisterBenchmark("StatusLine/snprintf", Repeat<SnprintfStatusLine>);
  benchmark::RegisterBenchmark("StatusLine/swprintf", Repeat<SwprintfStatusLine>);
  benchmark::RegisterBenchmark("Report8x19/Print", RepeatReport<&kGlyph, PrintGlyphReport>)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Report8x19/snprintf", RepeatReport<&kGlyph, SnprintfReport>)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Report256x256/Print",
                               RepeatReport<&kLargeImage, PrintGlyphReport>)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Report256x256/snprintf",
                               RepeatReport<&kLargeImage, SnprintfReport>)
      ->Unit(benchmark::kMillisecond);
  benchmark::AddCustomContext("engine_flags", ENGINE_FLAGS);
  benchmark::AddCustomContext("engine_archs", ENGINE_ARCHS);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
