// Binds the plain program's entry routine to the layer's program start-up,
// the same as GlyphDump's.
#include "PlainGlyphDump.h"
#include "uefi/ShellApplication.h"

SHELL_APP_MAIN(PlainGlyphDumpMain)
