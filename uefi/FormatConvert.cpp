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

}  // namespace

const char *StatusName(bool IsError, UINTN Code, UINTN *Length) {
  if (IsError ? Code - 1 >= kErrorCount : Code >= kWarningCount) return nullptr;
  const UINTN Index = StatusIndex(IsError, Code);
  *Length = kStatusOffsets.At[Index + 1] - kStatusOffsets.At[Index];
  return kStatusTexts + kStatusOffsets.At[Index];
}
