#include "uefi/FormatConvert.h"

namespace {

// Every status "%r" names, keyed by its constant. The list expands into one
// packed run of ASCII names with nothing between them (widened as they are
// written), a key byte per name and each name's offset in the run, so the
// table holds no pointers and needs no relocations.
#define STATUS_NAMES(NAME) \
  NAME(EFI_SUCCESS, "Success") \
  NAME(EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph") \
  NAME(EFI_WARN_DELETE_FAILURE, "Warning Delete Failure") \
  NAME(EFI_WARN_WRITE_FAILURE, "Warning Write Failure") \
  NAME(EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small") \
  NAME(EFI_WARN_STALE_DATA, "Warning Stale Data") \
  NAME(EFI_LOAD_ERROR, "Load Error") \
  NAME(EFI_INVALID_PARAMETER, "Invalid Parameter") \
  NAME(EFI_UNSUPPORTED, "Unsupported") \
  NAME(EFI_BAD_BUFFER_SIZE, "Bad Buffer Size") \
  NAME(EFI_BUFFER_TOO_SMALL, "Buffer Too Small") \
  NAME(EFI_NOT_READY, "Not Ready") \
  NAME(EFI_DEVICE_ERROR, "Device Error") \
  NAME(EFI_WRITE_PROTECTED, "Write Protected") \
  NAME(EFI_OUT_OF_RESOURCES, "Out of Resources") \
  NAME(EFI_VOLUME_CORRUPTED, "Volume Corrupt") \
  NAME(EFI_VOLUME_FULL, "Volume Full") \
  NAME(EFI_NO_MEDIA, "No Media") \
  NAME(EFI_MEDIA_CHANGED, "Media changed") \
  NAME(EFI_NOT_FOUND, "Not Found") \
  NAME(EFI_ACCESS_DENIED, "Access Denied") \
  NAME(EFI_NO_RESPONSE, "No Response") \
  NAME(EFI_NO_MAPPING, "No mapping") \
  NAME(EFI_TIMEOUT, "Time out") \
  NAME(EFI_NOT_STARTED, "Not started") \
  NAME(EFI_ALREADY_STARTED, "Already started") \
  NAME(EFI_ABORTED, "Aborted") \
  NAME(EFI_ICMP_ERROR, "ICMP Error") \
  NAME(EFI_TFTP_ERROR, "TFTP Error") \
  NAME(EFI_PROTOCOL_ERROR, "Protocol Error") \
  NAME(EFI_INCOMPATIBLE_VERSION, "Incompatible Version") \
  NAME(EFI_SECURITY_VIOLATION, "Security Violation") \
  NAME(EFI_CRC_ERROR, "CRC Error") \
  NAME(EFI_END_OF_MEDIA, "End of Media") \
  NAME(EfiError(29), "Reserved (29)") \
  NAME(EfiError(30), "Reserved (30)") \
  NAME(EFI_END_OF_FILE, "End of File") \
  NAME(EFI_INVALID_LANGUAGE, "Invalid Language") \
  NAME(EFI_COMPROMISED_DATA, "Compromised Data")

// A status's key: its low seven bits and whether the error bit is set.
constexpr UINT8 StatusKey(bool IsError, UINTN Code) { return UINT8((IsError ? 0x80 : 0) | Code); }

#define STATUS_KEY(Status, Name) StatusKey(EFI_ERROR(Status), (Status) & ~kEfiErrorBit),
#define STATUS_TEXT(Status, Name) Name
#define STATUS_SIZE(Status, Name) sizeof(Name) - 1,
#define STATUS_CODE(Status, Name) ((Status) & ~kEfiErrorBit),
constexpr UINT8 kStatusKeys[] = {STATUS_NAMES(STATUS_KEY)};
const char kStatusTexts[] = STATUS_NAMES(STATUS_TEXT);
constexpr UINTN kStatusSizes[] = {STATUS_NAMES(STATUS_SIZE)};
constexpr UINTN kStatusCodes[] = {STATUS_NAMES(STATUS_CODE)};
#undef STATUS_KEY
#undef STATUS_TEXT
#undef STATUS_SIZE
#undef STATUS_CODE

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

// An unnamed status shows at least this many digits.
constexpr UINTN kStatusHexDigits = 8;

VOID WriteHex(FORMAT_WRITER &Writer, UINTN Value, UINTN MinDigits) {
  UINTN Count = 1;
  for (UINTN Rest = Value >> 4; Rest != 0; Rest >>= 4) ++Count;
  if (MinDigits > Count) Writer.Fill(u'0', MinDigits - Count);
  for (UINTN Shift = Count * 4; Shift != 0; Shift -= 4) {
    const UINTN Digit = (Value >> (Shift - 4)) & 0xF;
    Writer.Put(CHAR16(Digit < 10 ? u'0' + Digit : u'A' - 10 + Digit));
  }
}

}  // namespace

VOID ConvertDecimal(FORMAT_WRITER &Writer, const FORMAT_FIELD &Field) {
  const auto Value = INT32(UINT32(Field.Value));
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

VOID ConvertHex(FORMAT_WRITER &Writer, const FORMAT_FIELD &Field) {
  WriteHex(Writer, UINT32(Field.Value), Field.Width);
}

const char *StatusName(UINTN Status, UINTN StatusBits, UINTN *Length) {
  const UINTN ErrorBit = UINTN(1) << (StatusBits - 1);
  const UINTN Code = Status & (ErrorBit - 1);
  if (Code > 0x7F) return nullptr;
  const UINT8 Key = StatusKey((Status & ErrorBit) != 0, Code);
  for (UINTN Index = 0; Index < kStatusCount; ++Index) {
    if (kStatusKeys[Index] == Key) {
      *Length = kStatusOffsets.At[Index + 1] - kStatusOffsets.At[Index];
      return kStatusTexts + kStatusOffsets.At[Index];
    }
  }
  return nullptr;
}

VOID ConvertStatus(FORMAT_WRITER &Writer, const FORMAT_FIELD &Field) {
  // A 32-bit status seen by a 64-bit engine keeps only its own bits.
  const UINTN Status =
      Field.StatusBits < sizeof(UINTN) * 8 ? Field.Value & ((UINTN(1) << Field.StatusBits) - 1)
                                           : Field.Value;
  UINTN Length = 0;
  const char *Name = StatusName(Status, Field.StatusBits, &Length);
  if (Name != nullptr) {
    Writer.PutAscii(Name, Length);
  } else {
    WriteHex(Writer, Status, kStatusHexDigits);
  }
}
