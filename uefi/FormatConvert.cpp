#include "uefi/FormatConvert.h"

namespace {

struct STATUS_NAME {
  EFI_STATUS Status;
  const char *Name;  // ASCII, widened as it is written
};

const STATUS_NAME kStatusNames[] = {
    {EFI_SUCCESS, "Success"},
    {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
    {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
    {EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
    {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
    {EFI_WARN_STALE_DATA, "Warning Stale Data"},
    {EFI_LOAD_ERROR, "Load Error"},
    {EFI_INVALID_PARAMETER, "Invalid Parameter"},
    {EFI_UNSUPPORTED, "Unsupported"},
    {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
    {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
    {EFI_NOT_READY, "Not Ready"},
    {EFI_DEVICE_ERROR, "Device Error"},
    {EFI_WRITE_PROTECTED, "Write Protected"},
    {EFI_OUT_OF_RESOURCES, "Out of Resources"},
    {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
    {EFI_VOLUME_FULL, "Volume Full"},
    {EFI_NO_MEDIA, "No Media"},
    {EFI_MEDIA_CHANGED, "Media changed"},
    {EFI_NOT_FOUND, "Not Found"},
    {EFI_ACCESS_DENIED, "Access Denied"},
    {EFI_NO_RESPONSE, "No Response"},
    {EFI_NO_MAPPING, "No mapping"},
    {EFI_TIMEOUT, "Time out"},
    {EFI_NOT_STARTED, "Not started"},
    {EFI_ALREADY_STARTED, "Already started"},
    {EFI_ABORTED, "Aborted"},
    {EFI_ICMP_ERROR, "ICMP Error"},
    {EFI_TFTP_ERROR, "TFTP Error"},
    {EFI_PROTOCOL_ERROR, "Protocol Error"},
    {EFI_INCOMPATIBLE_VERSION, "Incompatible Version"},
    {EFI_SECURITY_VIOLATION, "Security Violation"},
    {EFI_CRC_ERROR, "CRC Error"},
    {EFI_END_OF_MEDIA, "End of Media"},
    {EfiError(29), "Reserved (29)"},
    {EfiError(30), "Reserved (30)"},
    {EFI_END_OF_FILE, "End of File"},
    {EFI_INVALID_LANGUAGE, "Invalid Language"},
    {EFI_COMPROMISED_DATA, "Compromised Data"},
};

// An unnamed status shows at least this many digits.
constexpr UINTN kStatusHexDigits = 8;

const CHAR16 kHexDigits[] = u"0123456789ABCDEF";

VOID WriteHex(FORMAT_WRITER &Writer, UINTN Value, UINTN MinDigits) {
  UINTN Count = 1;
  for (UINTN Rest = Value >> 4; Rest != 0; Rest >>= 4) ++Count;
  if (MinDigits > Count) Writer.Fill(u'0', MinDigits - Count);
  for (UINTN Shift = Count * 4; Shift != 0; Shift -= 4) {
    Writer.Put(kHexDigits[(Value >> (Shift - 4)) & 0xF]);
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

const char *StatusName(UINTN Status, UINTN StatusBits) {
  const UINTN ErrorBit = UINTN(1) << (StatusBits - 1);
  const bool IsError = (Status & ErrorBit) != 0;
  const UINTN Code = Status & (ErrorBit - 1);
  for (const STATUS_NAME &Entry : kStatusNames) {
    if (EFI_ERROR(Entry.Status) == IsError && (Entry.Status & ~kEfiErrorBit) == Code) {
      return Entry.Name;
    }
  }
  return nullptr;
}

VOID ConvertStatus(FORMAT_WRITER &Writer, const FORMAT_FIELD &Field) {
  // A 32-bit status seen by a 64-bit engine keeps only its own bits.
  const UINTN Status =
      Field.StatusBits < sizeof(UINTN) * 8 ? Field.Value & ((UINTN(1) << Field.StatusBits) - 1)
                                           : Field.Value;
  const char *Name = StatusName(Status, Field.StatusBits);
  if (Name != nullptr) {
    Writer.PutAscii(Name);
  } else {
    WriteHex(Writer, Status, kStatusHexDigits);
  }
}
