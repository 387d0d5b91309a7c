// What the fuzzers' engines and Print write, checked piece by piece as it
// arrives against the text the model expects: each piece is handed over as
// the engine promises (not empty, at most its buffer, split only where it is
// full) and is the next part of the expected text. The first fault
// aborts, naming itself; nothing is kept, and no text is compared twice.
#pragma once

#include <cstddef>

#include "uefi/Uefi.h"

namespace checked_console {

// From here on, exactly Length characters at Text are expected (the caller
// keeps them). From OneCall, a single call of Print or the engine, whose
// pieces are all full but for the last; otherwise from calls too short to split.
void Expect(const CHAR16 *Text, size_t Length, bool OneCall);
// One piece, as a sink or the console receives it.
void Take(const CHAR16 *Piece);
// Everything expected has arrived.
void CheckComplete();

// Makes the console of gST one that hands its text to Take.
void Install();

}  // namespace checked_console
