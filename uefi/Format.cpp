/*
 * Pulls tokens until the parser returns null: text goes to the writer as it stands, and a
 * directive takes its argument before converting it, so arguments are consumed in format order.
 */
#include "uefi/Format.h"

#include "uefi/FormatParser.h"

UINTN FormatText(TEXT_SINK Sink, const CHAR16 *Format, const FORMAT_ARGUMENTS &Arguments) {
  FORMAT_WRITER Writer(Sink);
  FORMAT_TOKEN Token;
  for (const CHAR16 *Cursor = NextFormatToken(Format, &Token); Cursor != nullptr;
       Cursor = NextFormatToken(Cursor, &Token)) {
    if (Token.Directive == nullptr) {
      Writer.Put(Token.Text, Token.Length);
      continue;
    }
    const UINTN Value = Arguments.Next(Arguments.Context, Token.Directive->Argument);
    Token.Directive->Convert(Writer, FORMAT_FIELD{Value, Token.Width, Arguments.StatusBits});
  }
  return Writer.Finish();
}
