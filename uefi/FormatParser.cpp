#include "uefi/FormatParser.h"

namespace {

const CHAR16 kLineEnd[] = u"\r\n";

bool IsDigit(CHAR16 C) { return C >= u'0' && C <= u'9'; }

const CHAR16 *ParseDirective(const CHAR16 *Percent, FORMAT_TOKEN *Token) {
  const CHAR16 *Cursor = Percent + 1;
  UINTN Width = 0;
  while (IsDigit(*Cursor)) {
    Width = Width * 10 + UINTN(*Cursor - u'0');
    if (Width > kFormatMaxWidth) Width = kFormatMaxWidth;
    ++Cursor;
  }
  Token->HasWidth = Cursor != Percent + 1;
  Token->Width = Width;
  if (*Cursor == u'%' && !Token->HasWidth) {
    Token->Text = Cursor;
    Token->Length = 1;
    return Cursor + 1;
  }
  // The sequence up to and with the character that ends it, for the writer
  // when no converter takes it; at the string's end it is text.
  if (*Cursor != 0) Token->Letter = *Cursor++;
  Token->Length = UINTN(Cursor - Percent);
  return Cursor;
}

bool IsLineEnd(const CHAR16 *At) { return At[0] == u'\n' || (At[0] == u'\r' && At[1] == u'\n'); }

}  // namespace

const CHAR16 *NextFormatToken(const CHAR16 *Cursor, FORMAT_TOKEN *Token) {
  *Token = FORMAT_TOKEN{Cursor, 1, 0, false, 0};
  if (*Cursor == u'%') return ParseDirective(Cursor, Token);
  if (IsLineEnd(Cursor)) {
    Token->Text = kLineEnd;
    Token->Length = 2;
    return Cursor + (*Cursor == u'\r' ? 2 : 1);
  }
  return Cursor + 1;  // a CR alone
}
