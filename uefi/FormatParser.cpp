#include "FormatParser.h"

namespace {

bool IsDigit(CHAR16 C) { return C >= u'0' && C <= u'9'; }

const CHAR16 *ParseDirective(const CHAR16 *Percent, FORMAT_TOKEN *Token) {
  const CHAR16 *Cursor = Percent + 1;
  UINTN Width = 0;
  while (IsDigit(*Cursor)) {
    Width = Width * 10 + UINTN(*Cursor - u'0');
    if (Width > kFormatMaxWidth) Width = kFormatMaxWidth;
    ++Cursor;
  }
  const bool HasWidth = Cursor != Percent + 1;
  const CHAR16 Conversion = *Cursor;

  Token->Width = Width;
  if (Conversion == u'X') {
    Token->Kind = FormatTokenHex;
    return Cursor + 1;
  }
  if (!HasWidth) {
    switch (Conversion) {
      case u'd': Token->Kind = FormatTokenDecimal; return Cursor + 1;
      case u'r': Token->Kind = FormatTokenStatus; return Cursor + 1;
      case u'%':
        Token->Kind = FormatTokenText;
        Token->Text = Cursor;
        Token->Length = 1;
        return Cursor + 1;
      default: break;
    }
  }
  // Not a directive: the whole sequence, up to and with the character that
  // ended it, is plain text.
  if (Conversion != 0) ++Cursor;
  Token->Kind = FormatTokenText;
  Token->Text = Percent;
  Token->Length = UINTN(Cursor - Percent);
  return Cursor;
}

}  // namespace

const CHAR16 *NextFormatToken(const CHAR16 *Cursor, FORMAT_TOKEN *Token) {
  if (Cursor == nullptr || *Cursor == 0) return nullptr;
  *Token = FORMAT_TOKEN{FormatTokenText, Cursor, 0, 0};

  if (*Cursor == u'%') return ParseDirective(Cursor, Token);
  if (*Cursor == u'\n') {
    Token->Kind = FormatTokenLineEnd;
    return Cursor + 1;
  }
  if (Cursor[0] == u'\r' && Cursor[1] == u'\n') {
    Token->Kind = FormatTokenLineEnd;
    return Cursor + 2;
  }

  const CHAR16 *End = Cursor + 1;
  while (*End != 0 && *End != u'%' && *End != u'\n' && !(End[0] == u'\r' && End[1] == u'\n')) {
    ++End;
  }
  Token->Length = UINTN(End - Cursor);
  return End;
}
