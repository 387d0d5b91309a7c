// The runner's stand-in for the UEFI Shell under Secure Boot (Debian's firmware
// will not start its shell then). Booted from the removable-media path while
// the firmware is still in setup mode, so it needs no signature itself, it
// reports what SecureBoot and SetupMode read, then:
//   enrolls db, KEK and PK from db.auth, KEK.auth and PK.auth on its volume
//     (signed payloads, time-based authenticated writes); PK ends setup mode
//     and turns Secure Boot on at once, and it reports both flags again;
//   when all three took, loads and starts each image that launch.txt names, one
//     a line, with the firmware's image services, which check signatures from
//     now on, with the shell parameters protocol on its handle as a shell would
//     put it there, between the runner's markers; the image's status follows
//     the end marker as two 32-bit hex halves, high first;
//   powers the machine off.
#include "uefi/VolumeFiles.h"
#include "uefi/BootServices.h"
#include "uefi/Print.h"

namespace {

constexpr UINTN kPayloadLimit = 64 * 1024;
constexpr UINTN kNameChars = 64;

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

// Whether all three enrollments took.
bool Enroll() {
  constexpr UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                 EFI_VARIABLE_RUNTIME_ACCESS |
                                 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  bool Enrolled = true;
  for (const ENROLLMENT &Each : kEnrollments) {
    UINT8 *Payload = nullptr;
    UINTN Size = 0;
    EFI_STATUS Status = ReadFromOwnVolume(Each.File, kPayloadLimit, &Payload, &Size);
    if (Status == EFI_SUCCESS) {
      Status = gST->RuntimeServices->SetVariable(Each.Variable, Each.Guid, kAttributes, Size,
                                                 Payload);
      gBS->FreePool(Payload);
    }
    Print(u"@@enrolled %d [%r]@@\n", int(&Each - kEnrollments), Status);
    Enrolled = Enrolled && Status == EFI_SUCCESS;
  }
  ReportMode();
  return Enrolled;
}

// Loads and starts \Name as a shell would; says what became of it.
VOID Launch(CHAR16 *Name) {
  CHAR16 Path[kNameChars + 2] = u"\\";
  for (UINTN Index = 0; Name[Index] != 0; ++Index) Path[Index + 1] = Name[Index];
  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status = LoadFromOwnVolume(Path, &Child);
  if (Status != EFI_SUCCESS) {
    Print(u"@@refused [%r]@@\n", Status);
    return;
  }
  CHAR16 *Argv[] = {Name, nullptr};
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters = {Argv, 1, nullptr, nullptr, nullptr};
  Print(u"@@glyphdump-begin@@\n");
  bool Started;
  Status = StartWithProtocol(Child, &EFI_SHELL_PARAMETERS_PROTOCOL::Guid, &Parameters, &Started);
  if (Started) {
    // %X takes 32 bits: a 64-bit status comes in two halves.
    Print(u"@@glyphdump-end@@ %8X%8X\n", UINT32(UINT64(Status) >> 32), UINT32(Status));
  } else {
    Print(u"@@refused [%r]@@\n", Status);
  }
}

// Each line of launch.txt (ASCII) names an image on this volume.
VOID LaunchAll() {
  UINT8 *List = nullptr;
  UINTN Size = 0;
  const EFI_STATUS Status = ReadFromOwnVolume(u"\\launch.txt", kPayloadLimit, &List, &Size);
  if (Status != EFI_SUCCESS) {
    Print(u"@@no launch list [%r]@@\n", Status);
    return;
  }
  CHAR16 Name[kNameChars + 1];
  UINTN Length = 0;
  int Launched = 0;
  for (UINTN Index = 0; Index <= Size; ++Index) {
    const UINT8 Byte = Index < Size ? List[Index] : UINT8('\n');
    if (Byte == '\r') continue;
    if (Byte != '\n') {
      if (Length < kNameChars) Name[Length++] = CHAR16(Byte);
      continue;
    }
    Name[Length] = 0;
    if (Length != 0) {
      Print(u"@@launch %d@@\n", ++Launched);
      Launch(Name);
    }
    Length = 0;
  }
  gBS->FreePool(List);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI SecureBootLauncherEntry(EFI_HANDLE ImageHandle,
                                                     EFI_SYSTEM_TABLE *SystemTable) {
  RecordTables(ImageHandle, SystemTable);
  ReportMode();
  if (Enroll()) LaunchAll();
  gST->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
