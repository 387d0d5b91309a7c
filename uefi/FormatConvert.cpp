#include "uefi/FormatConvert.h"

namespace {

// The status list expands into one packed run of ASCII names with nothing
// between them (widened as they are written), a key byte per name and each
// name's offset in the run, so the table holds no pointers and needs no
// relocations.
#define STATUS_NAMES(NAME) EFI_STATUS_LIST(NAME##_STATUS, NAME)

// A status's key: its low seven bits and whether the error bit is set.
constexpr UINT8 StatusKey(bool IsError, UINTN Code) { return UINT8((IsError ? 0x80 : 0) | Code); }

#define KEY(Value, Name) StatusKey(EFI_ERROR(Value), (Value) & ~kEfiErrorBit),
#define KEY_STATUS(Constant, Value, Name) KEY(Value, Name)
#define TEXT(Value, Name) Name
#define TEXT_STATUS(Constant, Value, Name) TEXT(Value, Name)
#define SIZE(Value, Name) sizeof(Name) - 1,
#define SIZE_STATUS(Constant, Value, Name) SIZE(Value, Name)
#define CODE(Value, Name) ((Value) & ~kEfiErrorBit),
#define CODE_STATUS(Constant, Value, Name) CODE(Value, Name)
constexpr UINT8 kStatusKeys[] = {STATUS_NAMES(KEY)};
const char kStatusTexts[] = STATUS_NAMES(TEXT);
constexpr UINTN kStatusSizes[] = {STATUS_NAMES(SIZE)};
constexpr UINTN kStatusCodes[] = {STATUS_NAMES(CODE)};
#undef KEY
#undef KEY_STATUS
#undef TEXT
#undef TEXT_STATUS
#undef SIZE
#undef SIZE_STATUS
#undef CODE
#undef CODE_STATUS
#undef STATUS_NAMES

constexpr UINTN kStatusCount = sizeof(kStatusKeys);
static_assert(sizeof(kStatusTexts) < 0x10000, "status names fit 16-bit offsets");

// A new row must not need more than a key byte, nor name a status twice.
constexpr bool KeysAreSound() {
  for (UINTN Index = 0; Index < kStatusCount; ++Index) {
    if (kStatusCodes[Index] > 0x7F) return false;
    for (UINTN Other = Index + 1; Other < kStatusCount; ++Other) {
      if (kStatusKeys[Index] == kStatusKeys[Other]) return false;
    }
  }
  return true;
}
static_assert(KeysAreSound(), "each status has a code below 0x80 and one name");

// Where each name starts, and where the run ends.
struct STATUS_OFFSETS {
  UINT16 At[kStatusCount + 1];
};
constexpr STATUS_OFFSETS StatusOffsets() {
  STATUS_OFFSETS Offsets{};
  UINTN At = 0;
  for (UINTN Index = 0; Index < kStatusCount; ++Index) {
    Offsets.At[Index] = UINT16(At);
    At += kStatusSizes[Index];
  }
  Offsets.At[kStatusCount] = UINT16(At);
  return Offsets;
}
constexpr STATUS_OFFSETS kStatusOffsets = StatusOffsets();

}  // namespace

VOID WriteHex(FORMAT_WRITER &Writer, UINTN Value, UINTN MinDigits) {
  UINTN Count = 1;
  for (UINTN Rest = Value >> 4; Rest != 0; Rest >>= 4) ++Count;
  if (MinDigits > Count) Writer.Fill(u'0', MinDigits - Count);
  for (UINTN Shift = Count * 4; Shift != 0; Shift -= 4) {
    const UINTN Digit = (Value >> (Shift - 4)) & 0xF;
    Writer.Put(CHAR16(Digit < 10 ? u'0' + Digit : u'A' - 10 + Digit));
  }
}

VOID ConvertDecimal(FORMAT_WRITER &Writer, INT32 Value) {
  // Work on the magnitude as unsigned so that INT32_MIN needs no special case.
  UINT32 Magnitude = Value < 0 ? 0u - UINT32(Value) : UINT32(Value);
  CHAR16 Digits[10];
  UINTN Count = 0;
  do {
    Digits[sizeof(Digits) / sizeof(Digits[0]) - ++Count] = CHAR16(u'0' + Magnitude % 10);
    Magnitude /= 10;
  } while (Magnitude != 0);
  if (Value < 0) Writer.Put(u'-');
  Writer.Put(Digits + sizeof(Digits) / sizeof(Digits[0]) - Count, Count);
}

VOID ConvertHex(FORMAT_WRITER &Writer, UINT32 Value, UINTN Width) { WriteHex(Writer, Value, Width); }

bool WriteStatusName(FORMAT_WRITER &Writer, bool IsError, UINTN Code) {
  if (Code > 0x7F) return false;
  const UINT8 Key = StatusKey(IsError, Code);
  for (UINTN Index = 0; Index < kStatusCount; ++Index) {
    if (kStatusKeys[Index] == Key) {
      Writer.PutAscii(kStatusTexts + kStatusOffsets.At[Index],
                      kStatusOffsets.At[Index + 1] - kStatusOffsets.At[Index]);
      return true;
    }
  }
  return false;
}
