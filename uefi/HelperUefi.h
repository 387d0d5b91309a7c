// UEFI definitions that only the helper images use (the test images and the
// runner's Secure Boot launcher), never GlyphDump itself: image loading, device
// paths, files, variables, reset, CRC and protocol install. The boot services
// table keeps these members as opaque pointers; Service<T> gives one its
// published type.
#pragma once

#include "uefi/Uefi.h"

// The cast checks nothing: FUNCTION must be the member's exact type, EFIAPI included, or the call
// passes its arguments wrongly. A null member comes back as a null function pointer.
template <typename FUNCTION>
FUNCTION Service(VOID *Member) {
  return reinterpret_cast<FUNCTION>(Member);
}

// ---------------------------------------------------------------- protocol install

constexpr UINT32 EFI_NATIVE_INTERFACE = 0;

// Handle is read and written: a null *Handle asks the firmware for a new handle, while an existing
// one gains the protocol.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle,
                                                           const EFI_GUID *Protocol,
                                                           UINT32 InterfaceType,
                                                           VOID *Interface);
// Takes the handle itself, not its address, and Interface must be the pointer that was installed,
// since the firmware matches on both GUID and pointer.
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             const EFI_GUID *Protocol,
                                                             VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                VOID **Interface);

// ---------------------------------------------------------------- CRC

typedef EFI_STATUS(EFIAPI *EFI_CALCULATE_CRC32)(const VOID *Data, UINTN DataSize,
                                                UINT32 *Crc32);

// ---------------------------------------------------------------- device paths

// A device path is a run of variable-length nodes ending with an end node.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // The size of the whole node, these four bytes included, low byte first: a node of 0x130 bytes
  // holds {0x30, 0x01}. Two bytes rather than a UINT16 keep the struct free of alignment needs, as
  // nodes follow each other at any address.
  UINT8 Length[2];
};
// Node data starts right after the header, so padding here would shift every node's contents.
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "EFI_DEVICE_PATH_PROTOCOL");
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
// A subtype has meaning only beside its type; this one equals MEDIA_DEVICE_PATH in value, so
// swapping the two goes unnoticed. The node's data is a NUL-terminated CHAR16 path.
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
// Ends the whole path; an end node with another subtype may only separate two instances, so test
// both bytes.
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
// 09576E91-6D3F-11D2-8E39-00A0C969723B
inline constexpr EFI_GUID gEfiDevicePathProtocolGuid = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// ---------------------------------------------------------------- images

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                           VOID *SourceBuffer, UINTN SourceSize,
                                           EFI_HANDLE *ImageHandle);
// Returns once the started image has exited, with that image's own status. Exit data, when there
// is any, comes from the pool and is the caller's to free.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                            CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  // The device the image was loaded from; FilePath below is relative to it.
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  // Counts bytes, not characters, even when the options are CHAR16 text.
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  VOID *Unload;
};
// With 4-byte pointers ImageBase ends at 36, so ImageSize reaches offset 40 only if UINT64 is
// 8-byte aligned; the same alignment pads the end from 60 to 64.
EFI_CHECK_SIZE(EFI_LOADED_IMAGE_PROTOCOL, 64, 96);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize, 24, 48);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ImageBase, 32, 64);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ImageSize, 40, 72);
// 5B1B31A1-9562-11D2-8E3F-00A0C969723B
inline constexpr EFI_GUID gEfiLoadedImageProtocolGuid = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// ---------------------------------------------------------------- variables

// 8BE4DF61-93CA-11D2-AA0D-00E098032B8C: PK, KEK, SecureBoot, SetupMode
inline constexpr EFI_GUID gEfiGlobalVariableGuid = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
// D719B2CB-3D3A-4596-A3BC-DAD00E67656F: db and dbx
inline constexpr EFI_GUID gEfiImageSecurityDatabaseGuid = {
    0xd719b2cb, 0x3d3a, 0x4596, {0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f}};

// Attributes are bits to be combined with OR; runtime access is valid only together with boot
// service access.
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x01;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x02;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x04;
// With this bit, the data given to SetVariable must begin with an authentication descriptor, ahead
// of the variable's value.
constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20;

// The fixed UINT32 base keeps the argument's width independent of the compiler's choice for enums.
enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown };

// Does not return when the reset succeeds, so code after the call runs only if it failed.
typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                       UINTN DataSize, VOID *ResetData);
// DataSize carries the buffer's capacity in and the value's size out; when the buffer is too small
// it reports the size needed.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(const CHAR16 *VariableName,
                                             const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                             UINTN *DataSize, VOID *Data);
// DataSize is in bytes. For a variable without authenticated or append writes, a size of zero
// deletes it.
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(const CHAR16 *VariableName,
                                             const EFI_GUID *VendorGuid, UINT32 Attributes,
                                             UINTN DataSize, const VOID *Data);

// Members are found by position alone, so the untyped ones must stay in place to keep the typed
// ones at their offsets.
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
// A 24-byte header and 14 pointers give 24 + 14 * 4 = 80 or 24 + 14 * 8 = 136. Six pointers
// precede GetVariable: 24 + 6 * 4 = 48, or 72 with 8-byte pointers.
EFI_CHECK_SIZE(EFI_RUNTIME_SERVICES, 80, 136);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, GetVariable, 48, 72);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, SetVariable, 56, 88);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, ResetSystem, 64, 104);

// ---------------------------------------------------------------- files

struct EFI_FILE_PROTOCOL;

constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ULL;

// FileName is resolved from This, which may be a directory such as the volume's root. The new
// handle needs a Close of its own.
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                          const CHAR16 *FileName, UINT64 OpenMode,
                                          UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
// BufferSize holds the bytes wanted on entry and the bytes read on return; at the end of a file
// that is zero, with success.
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize,
                                          VOID *Buffer);

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  VOID *Delete;
  EFI_FILE_READ Read;
  VOID *Write;
  VOID *GetPosition;
  VOID *SetPosition;
  VOID *GetInfo;
  VOID *SetInfo;
  VOID *Flush;
};
// Three pointers lie between Revision and Read: 8 + 3 * 4 = 20, or 8 + 3 * 8 = 32.
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, Open, 8, 8);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, Read, 20, 32);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
// Root is an open file handle that the caller closes, like one from Open.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
// Both widths give 16: a 4-byte pointer ends at 12, and the alignment of Revision pads the rest.
EFI_CHECK_SIZE(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, 16, 16);
// 964E5B22-6459-11D2-8E39-00A0C969723B
inline constexpr EFI_GUID gEfiSimpleFileSystemProtocolGuid = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
