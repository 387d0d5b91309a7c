// Print and its engine against the reference model, for arbitrary formats and
// arguments of the kinds each format declares.
#include <cstdlib>
#include <cstring>

#include "tests/support/FakeFirmware.h"
#include "tests/support/ReferenceFormat.h"
#include "uefi/Format.h"
#include "uefi/Print.h"

namespace {

// Bytes at or above 0x80 become the characters that shape directives.
const char16_t kAlphabet[] = u"%dXr0123456789\n\r\u263A";

struct Input {
  std::u16string Format;
  std::vector<uint64_t> Values;
  int StatusBits = int(sizeof(EFI_STATUS) * 8);
};

// The first byte holds the argument count (low nibble), whether the engine
// sees 32-bit statuses (bit 4) and whether the values are drawn from the
// status table and its edges (bit 5), which random words almost never hit.
Input Decode(const uint8_t *Data, size_t Size) {
  Input In;
  if (Size == 0) return In;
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
  for (; At < Size; ++At) {
    const uint8_t Byte = Data[At];
    if (Byte == 0) continue;  // the format is a NUL-terminated string
    In.Format += Byte < 0x80 ? char16_t(Byte) : kAlphabet[Byte % (sizeof kAlphabet / 2 - 1)];
  }
  return In;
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

void CheckPieces(const std::vector<std::u16string> &Pieces, const std::u16string &Expected) {
  std::u16string Joined;
  for (const auto &Piece : Pieces) {
    if (Piece.empty() || Piece.size() > kFormatBufferChars) std::abort();
    Joined += Piece;
  }
  if (Joined != Expected) std::abort();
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const Input In = Decode(Data, Size);
  const reference::Formatted Expected =
      reference::Format(In.Format, In.Values, In.StatusBits);
  if (Expected.Consumed.size() > In.Values.size()) return 0;  // more directives than arguments

  std::vector<std::u16string> Pieces;
  TEXT_SINK Sink{[](VOID *C, const CHAR16 *T) {
                   static_cast<std::vector<std::u16string> *>(C)->emplace_back(T);
                 },
                 &Pieces};
  ArraySource Source{&Expected.Consumed, &In.Values};
  const FORMAT_ARGUMENTS Arguments{NextArgument, &Source};
  const UINTN Written = In.StatusBits == 32
                            ? FormatText<UINT32>(Sink, In.Format.c_str(), Arguments)
                            : FormatText<UINT64>(Sink, In.Format.c_str(), Arguments);
  if (Written != Expected.Text.size() || Source.Next != Expected.Consumed.size()) std::abort();
  CheckPieces(Pieces, Expected.Text);

  if (Expected.Consumed.size() <= 3 && In.StatusBits == int(sizeof(EFI_STATUS) * 8)) {
    FakeFirmware Firmware;
    if (CallPrint(In.Format.c_str(), Expected.Consumed, In.Values) != Expected.Text.size()) {
      std::abort();
    }
    CheckPieces(Firmware.Writes(), Expected.Text);
  }
  return 0;
}
