// The UEFI definitions only the helper images use (the stick's start-up
// image, the runner's stand-in for the shell and the test images), written as
// uefi/Uefi.h is, by area. Every header in uefi-helpers/ includes this one
// first.
#pragma once

// GlyphDump's own sources and the layer's are compiled with
// GLYPHDUMP_IMAGE_SOURCE: nothing of the helpers may reach GlyphDump's image.
#ifdef GLYPHDUMP_IMAGE_SOURCE
#error "uefi-helpers/ is for the helper images only: GlyphDump's image and uefi/ must not include it"
#endif

#include "uefi/Uefi.h"

// ---------------------------------------------------------------- GUID comparison, table signatures

constexpr bool CompareGuid(const EFI_GUID &A, const EFI_GUID &B) {
  if (A.Data1 != B.Data1 || A.Data2 != B.Data2 || A.Data3 != B.Data3) return false;
  for (UINTN Index = 0; Index < sizeof(A.Data4); ++Index) {
    if (A.Data4[Index] != B.Data4[Index]) return false;
  }
  return true;
}

constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;   // "IBI SYST"
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ULL;  // "BOOTSERV"

// ---------------------------------------------------------------- console input

struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};

typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                               EFI_INPUT_KEY *Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  VOID *Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  VOID *WaitForKey;
};
EFI_CHECK_SIZE(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, 12, 24);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke, 4, 8);

// ---------------------------------------------------------------- device paths

// A device path is a run of variable-length nodes ending with an end node.
struct EFI_DEVICE_PATH_PROTOCOL {
  // 09576E91-6D3F-11D2-8E39-00A0C969723B
  static constexpr EFI_GUID Guid = {
      0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "EFI_DEVICE_PATH_PROTOCOL");
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

// ---------------------------------------------------------------- images

struct EFI_LOADED_IMAGE_PROTOCOL {
  // 5B1B31A1-9562-11D2-8E3F-00A0C969723B
  static constexpr EFI_GUID Guid = {
      0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  VOID *Unload;
};
EFI_CHECK_SIZE(EFI_LOADED_IMAGE_PROTOCOL, 64, 96);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize, 24, 48);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ImageBase, 32, 64);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ImageSize, 40, 72);

// ---------------------------------------------------------------- variables and reset

// 8BE4DF61-93CA-11D2-AA0D-00E098032B8C: PK, KEK, SecureBoot, SetupMode
inline constexpr EFI_GUID gEfiGlobalVariableGuid = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
// D719B2CB-3D3A-4596-A3BC-DAD00E67656F: db and dbx
inline constexpr EFI_GUID gEfiImageSecurityDatabaseGuid = {
    0xd719b2cb, 0x3d3a, 0x4596, {0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f}};
// 158DEF5A-F656-419C-B027-7A3192C079D2: the UEFI Shell keeps its variables as
// UEFI variables under this GUID.
inline constexpr EFI_GUID gEfiShellVariableGuid = {
    0x158def5a, 0xf656, 0x419c, {0xb0, 0x27, 0x7a, 0x31, 0x92, 0xc0, 0x79, 0xd2}};

constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x01;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x02;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x04;
constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20;

enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown };

typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                       UINTN DataSize, VOID *ResetData);
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(const CHAR16 *VariableName,
                                             const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                             UINTN *DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(const CHAR16 *VariableName,
                                             const EFI_GUID *VendorGuid, UINT32 Attributes,
                                             UINTN DataSize, const VOID *Data);

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *GetTime;
  VOID *SetTime;
  VOID *GetWakeupTime;
  VOID *SetWakeupTime;
  VOID *SetVirtualAddressMap;
  VOID *ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  VOID *GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  VOID *GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  VOID *UpdateCapsule;
  VOID *QueryCapsuleCapabilities;
  VOID *QueryVariableInfo;
};
EFI_CHECK_SIZE(EFI_RUNTIME_SERVICES, 80, 136);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, GetVariable, 48, 72);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, SetVariable, 56, 88);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, ResetSystem, 64, 104);

// ---------------------------------------------------------------- files

struct EFI_FILE_PROTOCOL;

constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ULL;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ULL;
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ULL;

typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                          const CHAR16 *FileName, UINT64 OpenMode,
                                          UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_FILE_DELETE)(EFI_FILE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize,
                                          VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize,
                                           const VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH)(EFI_FILE_PROTOCOL *This);

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_FILE_DELETE Delete;
  EFI_FILE_READ Read;
  EFI_FILE_WRITE Write;
  VOID *GetPosition;
  VOID *SetPosition;
  VOID *GetInfo;
  VOID *SetInfo;
  EFI_FILE_FLUSH Flush;
};
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, Open, 8, 8);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, Read, 20, 32);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, Write, 24, 40);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, GetInfo, 36, 64);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, Flush, 44, 80);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  // 964E5B22-6459-11D2-8E39-00A0C969723B
  static constexpr EFI_GUID Guid = {
      0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
EFI_CHECK_SIZE(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, 16, 16);
