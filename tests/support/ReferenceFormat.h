// An independent model of Print's directives, written from their description
// rather than from the engine: the fuzzers and the Print tests compare the
// engine against it. Its status names are written out here on purpose, not
// taken from the layer's status list, so that a wrong name there shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace reference {

enum class Kind { Int, Status };

struct Formatted {
  std::u16string Text;
  std::vector<Kind> Consumed;  // the arguments the format takes, in order
};

// The text "%r" shows for Status in a StatusBits-wide status (32 or 64).
std::string StatusText(uint64_t Status, int StatusBits);

// Formats Format with Values taken in directive order into Out, replacing what
// it held (its room is kept, for callers that format many times); StatusBits
// is the width of EFI_STATUS (32 or 64).
void Format(const std::u16string &Format, const std::vector<uint64_t> &Values, int StatusBits,
            Formatted &Out);

}  // namespace reference
