// The runner's stand-in for the UEFI Shell, where the firmware has none
// (U-Boot) or will not start its own (Debian's edk2 builds under Secure Boot).
// Booted from the removable-media path, it reports what SecureBoot and
// SetupMode read, then runs \launch.txt from its own volume: ASCII lines of
// fields separated by tabs, so that an argument may hold spaces. Before each
// command it prints @@command N@@ (N counting from 1), as the runner's shell
// script does, so that one reader serves both (tools/glyphdump/standin.py
// lists every marker printed here).
//   enroll                  enrolls db, KEK and PK from db.auth, KEK.auth and
//                           PK.auth (signed payloads, time-based authenticated
//                           writes); PK ends setup mode and turns Secure Boot
//                           on there and then. When one does not take, those
//                           after it are not tried ([Aborted]) and the list
//                           ends here.
//   driver  NAME            loads and starts the driver \NAME, which stays;
//                           its status follows, as after run (or why it
//                           could not be loaded, as the shell's load says).
//   set     VARIABLE VALUE  sets a shell variable, as the shell's set keeps it;
//   unset   VARIABLE        and takes it away.
//   echo    TEXT            writes TEXT and a line end.
//   run     NAME ARGUMENT…  loads \NAME with the firmware's image services
//                           (which check its signature under Secure Boot) and
//                           starts it with the shell parameters protocol on
//                           its handle, NAME and the arguments as its argument
//                           list; then @@status 0x<16 hex digits>@@, or
//                           @@refused [<status>]@@ when it could not be
//                           loaded or started, and then how many images
//                           stand loaded, as at the start (@@images loaded
//                           N@@): a refused image leaves none behind.
// After the last it prints @@commands done@@ and resets the machine, which ends
// QEMU under -no-reboot on every firmware (U-Boot on x86 cannot power it off).
#include "uefi-helpers/ChildImage.h"
#include "uefi-helpers/HelperImage.h"
#include "uefi-helpers/Text.h"
#include "uefi-helpers/VolumeFiles.h"
#include "uefi/BootServices.h"
#include "uefi/Print.h"

namespace {

constexpr UINTN kPayloadLimit = UINTN(64) * 1024;
constexpr UINTN kLineChars = 256;
constexpr UINTN kMaxFields = 16;

int ReadFlag(const CHAR16 *Name) {
  UINT8 Value = 0;
  UINTN Size = sizeof(Value);
  if (gST->RuntimeServices->GetVariable(Name, &gEfiGlobalVariableGuid, nullptr, &Size, &Value) !=
      EFI_SUCCESS) {
    return -1;
  }
  return Value;
}

VOID ReportMode() {
  Print(u"@@secure-boot %d setup-mode %d@@\n", ReadFlag(u"SecureBoot"), ReadFlag(u"SetupMode"));
}

// How many handles carry a loaded image: the firmware's, this one and any left behind.
VOID ReportLoadedImages() {
  UINTN Size = 0;
  const EFI_STATUS Status =
      gBS->LocateHandle(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL::Guid, nullptr, &Size, nullptr);
  Print(u"@@images loaded %d@@\n",
        Status == EFI_BUFFER_TOO_SMALL ? int(Size / sizeof(EFI_HANDLE)) : -1);
}

struct ENROLLMENT {
  const CHAR16 *File;
  const CHAR16 *Variable;
  const EFI_GUID *Guid;
};

// db first, while setup mode lets anything be written; PK last, which ends it.
const ENROLLMENT kEnrollments[] = {
    {u"\\db.auth", u"db", &gEfiImageSecurityDatabaseGuid},
    {u"\\KEK.auth", u"KEK", &gEfiGlobalVariableGuid},
    {u"\\PK.auth", u"PK", &gEfiGlobalVariableGuid},
};

// Whether all three enrollments took. The first that does not take ends the
// enrolling: PK, which ends setup mode, is never written over keys that are
// not all there. Those not tried are reported as EFI_ABORTED.
bool Enroll() {
  constexpr UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                 EFI_VARIABLE_RUNTIME_ACCESS |
                                 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  bool Enrolled = true;
  for (const ENROLLMENT &Each : kEnrollments) {
    EFI_STATUS Status = EFI_ABORTED;
    if (Enrolled) {
      UINT8 *Payload = nullptr;
      UINTN Size = 0;
      Status = ReadFromOwnVolume(Each.File, kPayloadLimit, &Payload, &Size);
      if (Status == EFI_SUCCESS) {
        Status = gST->RuntimeServices->SetVariable(Each.Variable, Each.Guid, kAttributes, Size,
                                                   Payload);
        gBS->FreePool(Payload);
      }
      Enrolled = Status == EFI_SUCCESS;
    }
    Print(u"@@enrolled %d [%r]@@\n", int(&Each - kEnrollments), Status);
  }
  ReportMode();
  return Enrolled;
}

// What an image returned (or a driver's load failed with), as the shell's
// script echoes %lasterror% after it.
VOID ReportStatus(EFI_STATUS Status) {
  // %X takes 32 bits: a 64-bit status comes in two halves.
  Print(u"@@status 0x%8X%8X@@\n", UINT32(UINT64(Status) >> 32), UINT32(Status));
}

VOID LoadDriver(const CHAR16 *Name) {
  ReportStatus(StartDriverFromOwnVolume(Name));
}

VOID SetShellVariable(const CHAR16 *Name, const CHAR16 *Value) {
  const UINTN Size = Value != nullptr ? TextLength(Value) * sizeof(CHAR16) : 0;
  gST->RuntimeServices->SetVariable(Name, &gEfiShellVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                    Size, Value);
}

// Loads and starts \Argv[0] as a shell would; says what became of it.
VOID Launch(CHAR16 **Argv, UINTN Argc) {
  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status = LoadFromOwnVolume(Argv[0], &Child);
  if (Status != EFI_SUCCESS) {
    Print(u"@@refused [%r]@@\n", Status);
    ReportLoadedImages();
    return;
  }
  bool Started;
  Status = StartShellApplication(Child, Argv, Argc, &Started);
  if (Started) {
    ReportStatus(Status);
  } else {
    Print(u"@@refused [%r]@@\n", Status);
  }
}

// Carries out one line, split into Count fields; false ends the list.
bool Perform(CHAR16 **Fields, UINTN Count) {
  if (SameText(Fields[0], u"enroll")) return Enroll();
  if (SameText(Fields[0], u"driver") && Count == 2) {
    LoadDriver(Fields[1]);
  } else if (SameText(Fields[0], u"set") && Count == 3) {
    SetShellVariable(Fields[1], Fields[2]);
  } else if (SameText(Fields[0], u"unset") && Count == 2) {
    SetShellVariable(Fields[1], nullptr);
  } else if (SameText(Fields[0], u"echo")) {
    for (UINTN Index = 1; Index < Count; ++Index) {
      if (Index > 1) PrintText(u"\t");
      PrintText(Fields[Index]);
    }
    Print(u"\n");
  } else if (SameText(Fields[0], u"run") && Count >= 2) {
    Fields[Count] = nullptr;
    Launch(Fields + 1, Count - 1);
  } else {
    Print(u"@@unknown command@@\n");  // the command's number stands before it
  }
  return true;
}

VOID RunList() {
  UINT8 *List = nullptr;
  UINTN Size = 0;
  const EFI_STATUS Status = ReadFromOwnVolume(u"\\launch.txt", kPayloadLimit, &List, &Size);
  if (Status != EFI_SUCCESS) {
    Print(u"@@no launch list [%r]@@\n", Status);
    return;
  }
  CHAR16 Line[kLineChars + 1];
  CHAR16 *Fields[kMaxFields + 1];
  UINTN Length = 0;
  UINTN Count = 0;
  int Number = 0;
  for (UINTN Index = 0; Index <= Size; ++Index) {
    const UINT8 Byte = Index < Size ? List[Index] : UINT8('\n');
    if (Byte == '\r') continue;
    if (Byte != '\n') {
      if (Length == kLineChars) continue;  // the rest of an overlong line is dropped
      if (Length == 0) Fields[Count++] = Line;
      if (Byte != '\t') {
        Line[Length++] = CHAR16(Byte);
      } else {
        Line[Length++] = 0;
        if (Count < kMaxFields) Fields[Count++] = Line + Length;
      }
      continue;
    }
    Line[Length] = 0;
    if (Count > 0) Print(u"@@command %d@@\n", ++Number);
    const bool Go = Count == 0 || Perform(Fields, Count);
    Length = Count = 0;
    if (!Go) break;
  }
  gBS->FreePool(List);
  Print(u"@@commands done@@\n");
}

EFI_STATUS RunStandIn() {
  ReportMode();
  ReportLoadedImages();
  RunList();
  gST->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}

}  // namespace

HELPER_IMAGE_ENTRY(RunStandIn)
