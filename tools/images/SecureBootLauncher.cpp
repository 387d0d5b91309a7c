// The runner's stand-in for the UEFI Shell under Secure Boot (Debian's firmware
// will not start its shell then). Booted from the removable-media path, it
// works in one of two ways, by what its volume holds:
//   PK.auth, KEK.auth and db.auth: enrolls db, then KEK, then PK (signed
//     payloads, time-based authenticated writes), which ends setup mode and
//     turns Secure Boot on; then powers the machine off.
//   launch.txt, one image name a line: loads and starts each image with the
//     firmware's image services (which check its signature), with the shell
//     parameters protocol on its handle as a shell would put it there, between
//     the runner's markers; then powers the machine off.
// It always reports what SecureBoot and SetupMode read first.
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

VOID Enroll() {
  constexpr UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                 EFI_VARIABLE_RUNTIME_ACCESS |
                                 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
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
  }
  ReportMode();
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
  Print(Started ? u"@@glyphdump-end@@ %r\n" : u"@@refused [%r]@@\n", Status);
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
  UINT8 *Probe = nullptr;
  UINTN Size = 0;
  if (ReadFromOwnVolume(u"\\PK.auth", kPayloadLimit, &Probe, &Size) == EFI_SUCCESS) {
    gBS->FreePool(Probe);
    Enroll();
  } else {
    LaunchAll();
  }
  gST->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
