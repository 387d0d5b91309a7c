// Binds GlyphDump's entry routine to the layer's program start-up.
#include "app/GlyphDump.h"
#include "uefi/ShellApplication.h"

SHELL_APP_MAIN(GlyphDumpMain)
