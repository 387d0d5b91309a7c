#include "tests/support/ReferenceFormat.h"

#include <cstdio>

namespace reference {
namespace {

const char *const kNames[] = {
    "Success", "Warning Unknown Glyph", "Warning Delete Failure", "Warning Write Failure",
    "Warning Buffer Too Small", "Warning Stale Data"};
const char *const kErrors[] = {
    "Load Error", "Invalid Parameter", "Unsupported", "Bad Buffer Size", "Buffer Too Small",
    "Not Ready", "Device Error", "Write Protected", "Out of Resources", "Volume Corrupt",
    "Volume Full", "No Media", "Media changed", "Not Found", "Access Denied", "No Response",
    "No mapping", "Time out", "Not started", "Already started", "Aborted", "ICMP Error",
    "TFTP Error", "Protocol Error", "Incompatible Version", "Security Violation", "CRC Error",
    "End of Media", "Reserved (29)", "Reserved (30)", "End of File", "Invalid Language",
    "Compromised Data"};

std::u16string Widen(const std::string &Text) { return std::u16string(Text.begin(), Text.end()); }

}  // namespace

std::string StatusText(uint64_t Status, int Bits) {
  if (Bits == 32) Status &= 0xFFFFFFFFu;
  const uint64_t Top = uint64_t(1) << (Bits - 1);
  if (Status < 6) return kNames[Status];
  if ((Status & Top) != 0 && (Status & ~Top) >= 1 && (Status & ~Top) <= 33) {
    return kErrors[(Status & ~Top) - 1];
  }
  char Buffer[32];
  (void)std::snprintf(Buffer, sizeof Buffer, "%08llX", static_cast<unsigned long long>(Status));
  return Buffer;
}

Formatted Format(const std::u16string &Format, const std::vector<uint64_t> &Values,
                 int StatusBits) {
  Formatted Out;
  size_t Next = 0;
  auto Take = [&](Kind K) {
    Out.Consumed.push_back(K);
    return Next < Values.size() ? Values[Next++] : 0;
  };
  for (size_t I = 0; I < Format.size();) {
    const char16_t C = Format[I];
    if (C == u'\n' || (C == u'\r' && I + 1 < Format.size() && Format[I + 1] == u'\n')) {
      Out.Text += u"\r\n";
      I += C == u'\n' ? 1 : 2;
      continue;
    }
    if (C != u'%') {
      Out.Text += C;
      ++I;
      continue;
    }
    size_t J = I + 1;
    uint64_t Width = 0;
    while (J < Format.size() && Format[J] >= u'0' && Format[J] <= u'9') {
      if (Width < 1000) Width = Width * 10 + (Format[J] - u'0');
      ++J;
    }
    const bool HasWidth = J > I + 1;
    const char16_t Conversion = J < Format.size() ? Format[J] : 0;
    char Buffer[96];
    if (Conversion == u'X') {
      const int Digits = Width > 64 ? 64 : int(Width);
      (void)std::snprintf(Buffer, sizeof Buffer, "%0*X", Digits, uint32_t(Take(Kind::Int)));
      Out.Text += Widen(Buffer);
    } else if (!HasWidth && Conversion == u'd') {
      (void)std::snprintf(Buffer, sizeof Buffer, "%d", int32_t(uint32_t(Take(Kind::Int))));
      Out.Text += Widen(Buffer);
    } else if (!HasWidth && Conversion == u'r') {
      Out.Text += Widen(StatusText(Take(Kind::Status), StatusBits));
    } else if (!HasWidth && Conversion == u'%') {
      Out.Text += u'%';
    } else {
      // Not a directive: written as it stands, with the character that ended it.
      Out.Text += Format.substr(I, J - I + (Conversion != 0 ? 1 : 0));
    }
    I = J + (Conversion != 0 ? 1 : 0);
  }
  return Out;
}

}  // namespace reference
