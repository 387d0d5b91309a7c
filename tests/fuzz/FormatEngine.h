// The formatting engine as fuzz_print drives it beside Print, with statuses
// of either firmware's width. Built apart from the harness, with the
// instrumentation that guides the search: the engine's code is inline, and
// would otherwise take the harness's flags.
#pragma once

#include "uefi/Format.h"

// FormatText with statuses StatusBits (32 or 64) wide.
UINTN FormatForFuzzing(int StatusBits, TEXT_SINK Sink, const CHAR16 *Format,
                       const FORMAT_ARGUMENTS &Arguments);
