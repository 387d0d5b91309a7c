// Print and its engine against the reference model, for arbitrary formats and
// arguments of the kinds each format declares. The harness keeps its buffers
// from run to run, so that a run's time goes to the code under test.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tests/fuzz/CheckedConsole.h"
#include "tests/fuzz/FormatEngine.h"
#include "tests/support/ReferenceFormat.h"
#include "uefi/Print.h"

namespace {

// Bytes at or above 0x80 become the characters that shape directives.
const char16_t kAlphabet[] = u"%dXr0123456789\n\r\u263A";
constexpr int kNativeStatusBits = int(sizeof(EFI_STATUS) * 8);

struct Input {
  std::u16string Format;
  std::vector<uint64_t> Values;
  int StatusBits = kNativeStatusBits;
};

// The first byte holds the argument count (low nibble), whether the engine
// sees 32-bit statuses (bit 4) and whether the values are drawn from the
// status table and its edges (bit 5), which random words almost never hit.
void Decode(const uint8_t *Data, size_t Size, Input &In) {
  In.Format.clear();
  In.Values.clear();
  In.StatusBits = kNativeStatusBits;
  if (Size == 0) return;
  const size_t Count = (Data[0] & 0x0F) % 9;
  if ((Data[0] & 0x10) != 0) In.StatusBits = 32;
  const bool FromTable = (Data[0] & 0x20) != 0;
  const uint64_t ErrorBit = uint64_t(1) << (In.StatusBits - 1);
  size_t At = 1;
  for (size_t Index = 0; Index < Count && At + 8 <= Size; ++Index, At += 8) {
    uint64_t Value;
    std::memcpy(&Value, Data + At, 8);
    // Codes 0 to 35 with or without the error bit: every name and its neighbours.
    if (FromTable) Value = ((Value & 0x100) != 0 ? ErrorBit : 0) | (Value & 0xFF) % 36;
    In.Values.push_back(Value);
  }
  In.Format.resize(Size - std::min(At, Size));
  size_t Length = 0;
  for (; At < Size; ++At) {
    const uint8_t Byte = Data[At];
    if (Byte == 0) continue;  // the format is a NUL-terminated string
    In.Format[Length++] =
        Byte < 0x80 ? char16_t(Byte) : kAlphabet[Byte % (sizeof kAlphabet / 2 - 1)];
  }
  In.Format.resize(Length);
}

struct ArraySource {
  const std::vector<reference::Kind> *Kinds;
  const std::vector<uint64_t> *Values;
  size_t Next = 0;

  uint64_t Take(reference::Kind Kind) {
    // Asking past the call's arguments, or for another kind, is the fault we look for.
    if (Next >= Kinds->size() || (*Kinds)[Next] != Kind) std::abort();
    return (*Values)[Next++];
  }
};

UINTN NextArgument(VOID *Context, FORMAT_ARGUMENT_KIND Kind) {
  auto *Source = static_cast<ArraySource *>(Context);
  if (Kind == FormatArgumentInt) return uint32_t(Source->Take(reference::Kind::Int));
  return UINTN(Source->Take(reference::Kind::Status));
}

// Calls Print itself with arguments of exactly the declared kinds.
template <typename... ARGS>
UINTN CallPrint(const CHAR16 *Format, const std::vector<reference::Kind> &Kinds,
                const std::vector<uint64_t> &Values, ARGS... Arguments) {
  const size_t Index = sizeof...(ARGS);
  if constexpr (sizeof...(ARGS) < 3) {
    if (Index < Kinds.size()) {
      if (Kinds[Index] == reference::Kind::Int) {
        return CallPrint(Format, Kinds, Values, Arguments..., int(uint32_t(Values[Index])));
      }
      return CallPrint(Format, Kinds, Values, Arguments..., EFI_STATUS(Values[Index]));
    }
  }
  return Print(Format, Arguments...);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  checked_console::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static Input In;
  static reference::Formatted Expected;
  Decode(Data, Size, In);
  reference::Format(In.Format, In.Values, In.StatusBits, Expected);
  if (Expected.Consumed.size() > In.Values.size()) return 0;  // more directives than arguments

  checked_console::Expect(Expected.Text.data(), Expected.Text.size(), true);
  ArraySource Source{&Expected.Consumed, &In.Values};
  const TEXT_SINK Sink{[](VOID *, const CHAR16 *Piece) { checked_console::Take(Piece); }, nullptr};
  const UINTN Written = FormatForFuzzing(In.StatusBits, Sink, In.Format.c_str(),
                                         FORMAT_ARGUMENTS{NextArgument, &Source});
  checked_console::CheckComplete();
  if (Written != Expected.Text.size() || Source.Next != Expected.Consumed.size()) std::abort();

  if (Expected.Consumed.size() <= 3 && In.StatusBits == kNativeStatusBits) {
    checked_console::Expect(Expected.Text.data(), Expected.Text.size(), true);
    if (CallPrint(In.Format.c_str(), Expected.Consumed, In.Values) != Expected.Text.size()) {
      std::abort();
    }
    checked_console::CheckComplete();
  }
  return 0;
}
