// Host cost of Print and of the report, beside glibc's swprintf doing the same
// formatting into a buffer.
#include <benchmark/benchmark.h>

#include <cwchar>
#include <vector>

#include "report/GlyphReport.h"
#include "uefi/BootServices.h"
#include "uefi/Print.h"

namespace {

// A console that takes the text and does nothing with it, so that Print's own
// work is what is measured.
EFI_STATUS EFIAPI SwallowString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *String) {
  benchmark::DoNotOptimize(String[0]);
  return EFI_SUCCESS;
}

struct QuietConsole {
  QuietConsole() {
    ConOut.OutputString = SwallowString;
    SystemTable.ConOut = &ConOut;
    gST = &SystemTable;
  }
  ~QuietConsole() { gST = nullptr; }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut{};
  EFI_SYSTEM_TABLE SystemTable{};
};

void PrintHexByte(benchmark::State &State) {
  QuietConsole Console;
  int Value = 0xAB;
  for (auto _ : State) {
    (void)_;  // the loop variable only counts iterations
    benchmark::DoNotOptimize(Value);
    benchmark::DoNotOptimize(Print(u"%2X", Value));
  }
}
BENCHMARK(PrintHexByte);

void SwprintfHexByte(benchmark::State &State) {
  wchar_t Buffer[128];
  int Value = 0xAB;
  for (auto _ : State) {
    (void)_;
    benchmark::DoNotOptimize(Value);
    benchmark::DoNotOptimize(std::swprintf(Buffer, 128, L"%02X", Value));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(SwprintfHexByte);

void PrintStatusLine(benchmark::State &State) {
  QuietConsole Console;
  EFI_STATUS Status = EFI_NOT_FOUND;
  for (auto _ : State) {
    (void)_;
    benchmark::DoNotOptimize(Status);
    benchmark::DoNotOptimize(
        Print(u"Error when LocateProtocol gEfiHiiFontProtocolGuid. Code[%r]\n", Status));
  }
}
BENCHMARK(PrintStatusLine);

// swprintf has no status directive: it is handed the name, so it does less.
void SwprintfStatusLine(benchmark::State &State) {
  wchar_t Buffer[128];
  const wchar_t *Name = L"Not Found";
  for (auto _ : State) {
    (void)_;
    benchmark::DoNotOptimize(Name);
    benchmark::DoNotOptimize(std::swprintf(
        Buffer, 128, L"Error when LocateProtocol gEfiHiiFontProtocolGuid. Code[%ls]\r\n", Name));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(SwprintfStatusLine);

void Report(benchmark::State &State) {
  QuietConsole Console;
  const auto Width = UINT16(State.range(0));
  const auto Height = UINT16(State.range(1));
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Pixels(size_t(Width) * Height);
  for (size_t Index = 0; Index < Pixels.size(); ++Index) {
    Pixels[Index] = {UINT8(Index * 7), UINT8(Index * 3), UINT8(Index), 0};
  }
  EFI_IMAGE_OUTPUT Image{Width, Height, {Pixels.data()}};
  for (auto _ : State) {
    (void)_;
    PrintGlyphReport(&Image);
  }
  State.counters["ns_per_pixel"] = benchmark::Counter(
      double(Pixels.size()), benchmark::Counter::kIsIterationInvariantRate |
                                 benchmark::Counter::kInvert);
}
BENCHMARK(Report)->Args({8, 19})->Args({256, 256})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
