// The start-up image of the GlyphDump stick, booted by the firmware from the
// removable-media path (EFI/BOOT/BOOT<ARCH>.EFI) on machines without a shell.
// It starts GlyphDump from its own volume as a shell would (the shell
// parameters protocol on the child's handle): \GlyphDump<ARCH>.efi on a stick
// for several architectures, \GlyphDump.efi on one for this architecture
// alone. It shows GlyphDump's output on the
// firmware's console, keeps the same text as \glyphdump-report.txt on the
// volume, says where it went (or why it could not), waits for a key for at
// most a minute and returns to the firmware. Every failure gets one line on
// the screen; none ends the boot. Before all that it finishes a save that an
// earlier boot left unfinished (boot/ReportFile.h), so that the whole copy is
// under the report's name again.
#include "boot/ConsoleTee.h"
#include "boot/KeyWait.h"
#include "boot/ReportFile.h"
#include "uefi-helpers/ChildImage.h"
#include "uefi-helpers/HelperImage.h"
#include "uefi-helpers/VolumeFiles.h"
#include "uefi/BootServices.h"
#include "uefi/Print.h"

// Names on the volume, as literals so that the lines below can carry them.
#define IMAGE u"\\GlyphDump.efi"
#define ARCH_IMAGE u"\\GlyphDump" EFI_BOOT_NAME u".efi"
#define REPORT u"\\glyphdump-report.txt"
#define SPARE u"\\glyphdump-report.new"
// An 8.3 name: one directory entry, so that it stands or goes in one write.
#define MARK u"\\USE-NEW"

namespace {

// Far more than any glyph's report: an 8 by 19 glyph takes about 1,400.
constexpr UINTN kReportChars = 256 * 1024;
constexpr UINTN kWaitSeconds = 60;
constexpr REPORT_FILES kFiles = {REPORT, SPARE, MARK, kReportChars};

VOID ExplainLoadFailure(const CHAR16 *Name, EFI_STATUS Status) {
  if (Status == EFI_NOT_FOUND) {
    Print(u"GlyphDump: neither " ARCH_IMAGE u" nor " IMAGE u" is on this volume\n");
    return;
  }
  if (Status == EFI_ACCESS_DENIED || Status == EFI_SECURITY_VIOLATION) {
    PrintText(u"GlyphDump: Secure Boot refused ");
    PrintText(Name);
    Print(u": %r\n", Status);
    return;
  }
  PrintText(u"GlyphDump: ");
  PrintText(Name);
  Print(u" could not be loaded: %r\n", Status);
}

// Runs the loaded image Child, called Name, with its output kept in Tee;
// false when it could not be started.
bool RunCapturing(EFI_HANDLE Child, const CHAR16 *Name, CONSOLE_TEE *Tee) {
  CHAR16 Command[] = u"GlyphDump.efi";
  CHAR16 *Argv[] = {Command, nullptr};
  PrintText(u"GlyphDump: running ");
  PrintText(Name);
  Print(u"\n");
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console = SwapConsoleOut(&Tee->Protocol);
  bool Started = false;
  const EFI_STATUS Status = StartShellApplication(Child, Argv, 1, &Started);
  SwapConsoleOut(Console);
  // A line of its own ends GlyphDump's output, before anything the firmware
  // may say while the report is saved.
  PrintText(u"GlyphDump: ");
  PrintText(Name);
  Print(Started ? u" returned %r\n" : u" could not be started: %r\n", Status);
  return Started;
}

VOID Save(const CONSOLE_TEE &Tee) {
  if (Tee.Overflowed) {
    Print(u"GlyphDump: the report is longer than %d characters and was not saved\n",
          int(Tee.Capacity));
    return;
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = OpenOwnVolume(&Root);
  if (Status == EFI_SUCCESS) {
    Status = SaveReport(Root, kFiles, Tee.Text, Tee.Length);
    Root->Close(Root);
  }
  if (Status == EFI_SUCCESS) {
    Print(u"GlyphDump: the report is saved as " REPORT u" on this volume\n");
  } else {
    Print(u"GlyphDump: the report could not be saved on this volume: %r\n", Status);
  }
}

// Puts the whole copy an interrupted save left back under the report's name,
// saying so; what else goes wrong here the save says, or the next boot.
VOID RecoverEarlierSave() {
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (OpenOwnVolume(&Root) != EFI_SUCCESS) return;
  bool Marked = false;
  const EFI_STATUS Status = RecoverReport(Root, kFiles, &Marked);
  Root->Close(Root);
  if (!Marked) return;
  if (Status == EFI_SUCCESS) {
    Print(u"GlyphDump: a save was interrupted; its whole copy " SPARE u" is back as " REPORT
          u"\n");
  } else {
    Print(u"GlyphDump: a save was interrupted; its whole copy stays " SPARE u": %r\n", Status);
  }
}

VOID RunGlyphDump() {
  EFI_HANDLE Child = nullptr;
  const CHAR16 *Name = ARCH_IMAGE;
  EFI_STATUS Status = LoadFromOwnVolume(Name, &Child);
  if (Status == EFI_NOT_FOUND) {
    Name = IMAGE;
    Status = LoadFromOwnVolume(Name, &Child);
  }
  if (Status != EFI_SUCCESS) {
    ExplainLoadFailure(Name, Status);
    return;
  }
  VOID *Buffer = nullptr;
  Status = gBS->AllocatePool(EfiLoaderData, kReportChars * sizeof(CHAR16), &Buffer);
  if (Status != EFI_SUCCESS) {
    gBS->UnloadImage(Child);
    Print(u"GlyphDump: no memory to keep the report: %r\n", Status);
    return;
  }
  CONSOLE_TEE Tee;
  InitConsoleTee(&Tee, gST->ConOut, static_cast<CHAR16 *>(Buffer), kReportChars);
  if (RunCapturing(Child, Name, &Tee)) Save(Tee);
  gBS->FreePool(Buffer);
}

EFI_STATUS StartGlyphDump() {
  RecoverEarlierSave();
  RunGlyphDump();
  WaitForKey(kWaitSeconds);
  return EFI_SUCCESS;
}

}  // namespace

HELPER_IMAGE_ENTRY(StartGlyphDump)
