#include "uefi/FormatConvert.h"

namespace {

// The status list expands into one packed run of ASCII names with nothing
// between them (widened as they are written) and each name's offset in the
// run, so the table holds no pointers and needs no relocations. The list runs
// in order, success and the warnings, then the errors from code 1: a status's
// place in it follows from its code.
#define TEXT(Value, Name) Name
#define TEXT_STATUS(Constant, Value, Name) TEXT(Value, Name)
#define SIZE(Value, Name) sizeof(Name) - 1,
#define SIZE_STATUS(Constant, Value, Name) SIZE(Value, Name)
#define VALUE(Value, Name) Value,
#define VALUE_STATUS(Constant, Value, Name) VALUE(Value, Name)
const char kStatusTexts[] = EFI_STATUS_LIST(TEXT_STATUS, TEXT);
constexpr UINTN kStatusSizes[] = {EFI_STATUS_LIST(SIZE_STATUS, SIZE)};
constexpr EFI_STATUS kStatusValues[] = {EFI_STATUS_LIST(VALUE_STATUS, VALUE)};
#undef TEXT
#undef TEXT_STATUS
#undef SIZE
#undef SIZE_STATUS
#undef VALUE
#undef VALUE_STATUS

constexpr UINTN kStatusCount = sizeof(kStatusSizes) / sizeof(kStatusSizes[0]);
static_assert(sizeof(kStatusTexts) < 0x10000, "status names fit 16-bit offsets");

// Codes without the error bit come first, from 0; then errors from 1, so
// that each code finds its place without a search.
constexpr UINTN kWarningCount = [] {
  UINTN Count = 0;
  while (Count < kStatusCount && !EFI_ERROR(kStatusValues[Count])) ++Count;
  return Count;
}();
constexpr UINTN StatusIndex(bool IsError, UINTN Code) {
  return IsError ? kWarningCount + Code - 1 : Code;
}
constexpr bool ListIsInOrder() {
  for (UINTN Index = 0; Index < kStatusCount; ++Index) {
    const EFI_STATUS Value = kStatusValues[Index];
    if (StatusIndex(EFI_ERROR(Value), Value & ~kEfiErrorBit) != Index) return false;
  }
  return kWarningCount != 0 && kWarningCount < kStatusCount;
}
static_assert(ListIsInOrder(), "the status list runs in order, warnings then errors, no gaps");
constexpr UINTN kErrorCount = kStatusCount - kWarningCount;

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

const CHAR16 kDigits[] = u"0123456789ABCDEF";

// Value in Base (10 or 16), zero-filled to at least MinDigits digits. Decimal
// and hex share it: a start then runs one copy of the digit loop, not two.
VOID WriteNumber(FORMAT_WRITER &Writer, UINTN Value, UINTN Base, UINTN MinDigits) {
  CHAR16 Digits[kConvertMaxDigits];
  CHAR16 *const End = Digits + kConvertMaxDigits;
  CHAR16 *At = End;
  do {
    *--At = kDigits[Value % Base];
    Value /= Base;
  } while (Value != 0);
  while (UINTN(End - At) < MinDigits) *--At = u'0';
  Writer.Put(At, UINTN(End - At));
}

}  // namespace

VOID WriteHex(FORMAT_WRITER &Writer, UINTN Value, UINTN MinDigits) {
  WriteNumber(Writer, Value, 16, MinDigits);
}

VOID ConvertDecimal(FORMAT_WRITER &Writer, INT32 Value) {
  if (Value < 0) Writer.Put(u"-", 1);
  // The magnitude as unsigned, so that INT32_MIN needs no special case.
  WriteNumber(Writer, Value < 0 ? 0u - UINT32(Value) : UINT32(Value), 10, 0);
}

bool WriteStatusName(FORMAT_WRITER &Writer, bool IsError, UINTN Code) {
  if (IsError ? Code - 1 >= kErrorCount : Code >= kWarningCount) return false;
  const UINTN Index = StatusIndex(IsError, Code);
  Writer.PutAscii(kStatusTexts + kStatusOffsets.At[Index],
                  kStatusOffsets.At[Index + 1] - kStatusOffsets.At[Index]);
  return true;
}
