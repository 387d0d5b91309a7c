#include "Format.h"

#include "FormatConvert.h"
#include "FormatParser.h"

namespace {

VOID WriteHex(FORMAT_WRITER &Writer, UINTN Value, UINTN Width) {
  CHAR16 Digits[kFormatDigitsMax];
  const UINTN Count = ConvertHex(Value, Digits);
  if (Width > Count) Writer.Fill(u'0', Width - Count);
  Writer.Put(Digits, Count);
}

VOID WriteStatus(FORMAT_WRITER &Writer, EFI_STATUS Status) {
  const CHAR16 *Name = StatusName(Status);
  if (Name == nullptr) {
    WriteHex(Writer, Status, kStatusHexWidth);
    return;
  }
  while (*Name != 0) Writer.Put(*Name++);
}

}  // namespace

UINTN FormatText(TEXT_SINK Sink, const CHAR16 *Format, const FORMAT_ARGUMENTS &Arguments) {
  FORMAT_WRITER Writer(Sink);
  FORMAT_TOKEN Token;
  for (const CHAR16 *Cursor = NextFormatToken(Format, &Token); Cursor != nullptr;
       Cursor = NextFormatToken(Cursor, &Token)) {
    switch (Token.Kind) {
      case FormatTokenText:
        Writer.Put(Token.Text, Token.Length);
        break;
      case FormatTokenLineEnd:
        Writer.Put(u'\r');
        Writer.Put(u'\n');
        break;
      case FormatTokenDecimal: {
        CHAR16 Digits[kFormatDigitsMax];
        Writer.Put(Digits, ConvertDecimal(Arguments.NextInt(Arguments.Context), Digits));
        break;
      }
      case FormatTokenHex:
        WriteHex(Writer, UINT32(Arguments.NextInt(Arguments.Context)), Token.Width);
        break;
      case FormatTokenStatus:
        WriteStatus(Writer, Arguments.NextStatus(Arguments.Context));
        break;
    }
  }
  return Writer.Finish();
}
