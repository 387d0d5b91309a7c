/*
 * Expands a Print format in one left-to-right scan, appending to Out.Text and noting in
 * Out.Consumed the kind of each argument a directive takes. Each pass of the loop handles a line
 * end, a run of plain text or a percent sequence, and moves on by at least one character.
 * StatusText and the "%r" directive share StatusName, so both show the same name or fall back to
 * the same hex form.
 */
#include "tests/support/ReferenceFormat.h"

#include <cstring>

namespace reference {
namespace {

// Indexed by the status value itself, so the order matters and the length must agree with the
// bound of 6 in StatusName.
const char *const kNames[] = {
    "Success", "Warning Unknown Glyph", "Warning Delete Failure", "Warning Write Failure",
    "Warning Buffer Too Small", "Warning Stale Data"};
// Indexed by the error code less one, so code 14 is "Not Found" at index 13. The 33 entries match
// the upper bound in StatusName.
const char *const kErrors[] = {
    "Load Error", "Invalid Parameter", "Unsupported", "Bad Buffer Size", "Buffer Too Small",
    "Not Ready", "Device Error", "Write Protected", "Out of Resources", "Volume Corrupt",
    "Volume Full", "No Media", "Media changed", "Not Found", "Access Denied", "No Response",
    "No mapping", "Time out", "Not started", "Already started", "Aborted", "ICMP Error",
    "TFTP Error", "Protocol Error", "Incompatible Version", "Security Violation", "CRC Error",
    "End of Media", "Reserved (29)", "Reserved (30)", "End of File", "Invalid Language",
    "Compromised Data"};

// Shifting a 64-bit value by 64 is undefined, so the full width has its own case.
uint64_t Mask(int Bits) { return Bits == 64 ? ~uint64_t(0) : (uint64_t(1) << Bits) - 1; }

// The name of Status in a Bits-wide status, nullptr when it has none.
const char *StatusName(uint64_t Status, int Bits) {
  Status &= Mask(Bits);
  const uint64_t Top = uint64_t(1) << (Bits - 1);
  if (Status < 6) return kNames[Status];
  // The top bit marks an error and the rest is its code. With 32 bits, 0x8000000E gives 14, "Not
  // Found"; 0x80000000 alone has no name.
  if ((Status & Top) != 0 && (Status & ~Top) >= 1 && (Status & ~Top) <= 33) {
    return kErrors[(Status & ~Top) - 1];
  }
  return nullptr;
}

// Value in uppercase hex, with leading zeros to MinDigits digits.
template <typename TEXT>
void AppendHex(TEXT &Text, uint64_t Value, size_t MinDigits) {
  typename TEXT::value_type Digits[16];
  size_t Count = 0;
  do {
    // Digits come out lowest first, so the buffer is filled from its end. Sixteen places hold any
    // 64-bit value, and the do loop gives zero one digit.
    Digits[sizeof Digits / sizeof Digits[0] - ++Count] = "0123456789ABCDEF"[Value % 16];
    Value /= 16;
  } while (Value != 0);
  if (MinDigits > Count) Text.append(MinDigits - Count, '0');
  Text.append(Digits + sizeof Digits / sizeof Digits[0] - Count, Count);
}

void AppendDecimal(std::u16string &Text, int32_t Value) {
  const bool Negative = Value < 0;
  // Widened before negating, because the magnitude of the lowest int32_t, 2147483648, does not fit
  // in 32 bits. That value also needs all eleven places: ten digits and the sign.
  int64_t Magnitude = Negative ? -int64_t(Value) : Value;
  char16_t Digits[11];
  size_t Count = 0;
  do {
    Digits[sizeof Digits / 2 - ++Count] = char16_t(u'0' + Magnitude % 10);
    Magnitude /= 10;
  } while (Magnitude != 0);
  if (Negative) Digits[sizeof Digits / 2 - ++Count] = u'-';
  Text.append(Digits + sizeof Digits / 2 - Count, Count);
}

void AppendStatus(std::u16string &Text, uint64_t Status, int Bits) {
  const char *Name = StatusName(Status, Bits);
  if (Name == nullptr) {
    // Eight is a minimum: an unnamed status 6 shows as 00000006, while a 64-bit one may run to
    // sixteen digits.
    AppendHex(Text, Status & Mask(Bits), 8);
    return;
  }
  Text.append(Name, Name + std::strlen(Name));
}

bool IsSpecial(char16_t C) { return C == u'%' || C == u'\n' || C == u'\r'; }

}  // namespace

std::string StatusText(uint64_t Status, int Bits) {
  if (const char *Name = StatusName(Status, Bits)) return Name;
  std::string Text;
  AppendHex(Text, Status & Mask(Bits), 8);
  return Text;
}

void Format(const std::u16string &Format, const std::vector<uint64_t> &Values, int StatusBits,
            Formatted &Out) {
  Out.Text.clear();
  Out.Consumed.clear();
  size_t Next = 0;
  auto Take = [&](Kind K) {
    // Recorded even when Values has run out, in which case the directive formats 0; Consumed can
    // therefore be longer than Values.
    Out.Consumed.push_back(K);
    return Next < Values.size() ? Values[Next++] : 0;
  };
  for (size_t I = 0; I < Format.size();) {
    const char16_t C = Format[I];
    // CR LF is taken as one line end, so it is not turned into two.
    if (C == u'\n' || (C == u'\r' && I + 1 < Format.size() && Format[I + 1] == u'\n')) {
      Out.Text += u"\r\n";
      I += C == u'\n' ? 1 : 2;
      continue;
    }
    if (C != u'%') {
      // Text up to the next directive or line end, as it stands; a CR alone among it.
      size_t End = I + 1;
      while (End < Format.size() && !IsSpecial(Format[End])) ++End;
      Out.Text.append(Format, I, End - I);
      I = End;
      continue;
    }
    size_t J = I + 1;
    uint64_t Width = 0;
    while (J < Format.size() && Format[J] >= u'0' && Format[J] <= u'9') {
      // Stops growing once it reaches 1000, so a long digit run cannot overflow; "%12345X" leaves
      // 1234, which is cut to 64 below. The remaining digits are still skipped.
      if (Width < 1000) Width = Width * 10 + (Format[J] - u'0');
      ++J;
    }
    // Only X accepts a width. "%5d" falls to the last branch, is copied as written and takes no
    // argument.
    const bool HasWidth = J > I + 1;
    const char16_t Conversion = J < Format.size() ? Format[J] : 0;
    if (Conversion == u'X') {
      AppendHex(Out.Text, uint32_t(Take(Kind::Int)), Width > 64 ? 64 : Width);
    } else if (!HasWidth && Conversion == u'd') {
      // Uses the low 32 bits as a signed number, so 0xFFFFFFFF prints as -1.
      AppendDecimal(Out.Text, int32_t(uint32_t(Take(Kind::Int))));
    } else if (!HasWidth && Conversion == u'r') {
      AppendStatus(Out.Text, Take(Kind::Status), StatusBits);
    } else if (!HasWidth && Conversion == u'%') {
      Out.Text += u'%';
    } else {
      // Not a directive: written as it stands, with the character that ended it.
      Out.Text.append(Format, I, J - I + (Conversion != 0 ? 1 : 0));
    }
    // At the end of the format there is no conversion character to step over; a trailing "%" is
    // written alone and the loop ends.
    I = J + (Conversion != 0 ? 1 : 0);
  }
}

}  // namespace reference
