// A shell application that only returns: started beside GlyphDump as many
// times in the same boot, it takes the cost of loading and starting an image
// on our layer out of GlyphDump's figure (make bench).
#include "uefi/ShellApplication.h"

namespace {

int ReturnOnlyMain(int, CHAR16 **) { return 0; }

}  // namespace

SHELL_APP_MAIN(ReturnOnlyMain)
