#include "FormatConvert.h"

namespace {

const CHAR16 *const kWarningNames[] = {
    u"Success",
    u"Warning Unknown Glyph",
    u"Warning Delete Failure",
    u"Warning Write Failure",
    u"Warning Buffer Too Small",
    u"Warning Stale Data",
};

// Indexed by the status's low part; entry 0 is no error status.
const CHAR16 *const kErrorNames[] = {
    nullptr,
    u"Load Error",
    u"Invalid Parameter",
    u"Unsupported",
    u"Bad Buffer Size",
    u"Buffer Too Small",
    u"Not Ready",
    u"Device Error",
    u"Write Protected",
    u"Out of Resources",
    u"Volume Corrupt",
    u"Volume Full",
    u"No Media",
    u"Media changed",
    u"Not Found",
    u"Access Denied",
    u"No Response",
    u"No mapping",
    u"Time out",
    u"Not started",
    u"Already started",
    u"Aborted",
    u"ICMP Error",
    u"TFTP Error",
    u"Protocol Error",
    u"Incompatible Version",
    u"Security Violation",
    u"CRC Error",
    u"End of Media",
    u"Reserved (29)",
    u"Reserved (30)",
    u"End of File",
    u"Invalid Language",
    u"Compromised Data",
};

template <typename T, UINTN N>
constexpr UINTN CountOf(T (&)[N]) {
  return N;
}

}  // namespace

UINTN ConvertDecimal(INT32 Value, CHAR16 Out[kFormatDigitsMax]) {
  // Work on the magnitude as unsigned so that INT32_MIN needs no special case.
  UINT32 Magnitude = Value < 0 ? 0u - UINT32(Value) : UINT32(Value);
  CHAR16 Reversed[kFormatDigitsMax];
  UINTN Count = 0;
  do {
    Reversed[Count++] = CHAR16(u'0' + Magnitude % 10);
    Magnitude /= 10;
  } while (Magnitude != 0);

  UINTN Length = 0;
  if (Value < 0) Out[Length++] = u'-';
  while (Count != 0) Out[Length++] = Reversed[--Count];
  return Length;
}

UINTN ConvertHex(UINTN Value, CHAR16 Out[kFormatDigitsMax]) {
  static const CHAR16 kDigits[] = u"0123456789ABCDEF";
  UINTN Count = 1;
  for (UINTN Rest = Value >> 4; Rest != 0; Rest >>= 4) ++Count;
  for (UINTN Index = Count; Index != 0; --Index) {
    Out[Index - 1] = kDigits[Value & 0xF];
    Value >>= 4;
  }
  return Count;
}

const CHAR16 *StatusName(EFI_STATUS Status) {
  if (!EFI_ERROR(Status)) {
    return Status < CountOf(kWarningNames) ? kWarningNames[Status] : nullptr;
  }
  const UINTN Code = Status & ~kEfiErrorBit;
  return Code < CountOf(kErrorNames) ? kErrorNames[Code] : nullptr;
}
