// A shell application that writes back the arguments it received, one per
// line in brackets, so that the runner's tests see what reached the image. It
// returns the number of arguments after its name, a warning for any but none.
#include "uefi/Print.h"
#include "uefi/ShellApplication.h"

namespace {

int ShowArgsMain(int Argc, CHAR16 **Argv) {
  for (int Index = 0; Index < Argc; ++Index) {
    PrintText(u"[");
    PrintText(Argv[Index]);
    PrintText(u"]\r\n");
  }
  return Argc > 1 ? Argc - 1 : 0;
}

}  // namespace

SHELL_APP_MAIN(ShowArgsMain)
