// Binds GlyphDump's entry routine to the layer's program start-up.
#include "app/GlyphDump.h"
#include "uefi/ProgramStartup.h"

SHELL_APP_MAIN(GlyphDumpMain)
