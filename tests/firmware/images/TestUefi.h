// UEFI definitions that only the test images use: image loading, device paths,
// variables, CRC and protocol install. The boot services table keeps these
// members as opaque pointers; Service<T> gives one its published type.
#pragma once

#include "uefi/Uefi.h"

// FUNCTION appears only as the return type, so it cannot be deduced and the caller has to name it.
// Nothing checks that it fits the member: a wrong type still compiles, and the call then passes
// its arguments under the wrong signature.
template <typename FUNCTION>
FUNCTION Service(VOID *Member) {
  return reinterpret_cast<FUNCTION>(Member);
}

// ---------------------------------------------------------------- protocol install

constexpr UINT32 EFI_NATIVE_INTERFACE = 0;

// Handle goes by address because a null handle asks the firmware to create one and write it back
// here. Uninstalling works on an existing handle and takes it by value.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle,
                                                           const EFI_GUID *Protocol,
                                                           UINT32 InterfaceType,
                                                           VOID *Interface);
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
  // The node's whole length, these four header bytes included, low byte first: a node with 20
  // bytes after its header stores 0x18, 0x00. Kept as two bytes, it gives the struct an alignment
  // of 1, so a node may start at an odd address after a node of odd length.
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "EFI_DEVICE_PATH_PROTOCOL");
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
// A subtype, with meaning only beside MEDIA_DEVICE_PATH; that both are 0x04 is a coincidence of
// two separate number spaces.
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
// Ends the whole path, and only together with END_DEVICE_PATH_TYPE. A walk along the nodes has to
// stop here, as no total length is stored.
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
// 09576E91-6D3F-11D2-8E39-00A0C969723B
constexpr EFI_GUID gEfiDevicePathProtocolGuid = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// ---------------------------------------------------------------- images

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                           VOID *SourceBuffer, UINTN SourceSize,
                                           EFI_HANDLE *ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                            CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  // Counted in bytes, not in CHAR16 units. With 8-byte pointers, four bytes of padding follow, so
  // that LoadOptions starts at 56.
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
// With 4-byte pointers ImageBase ends at 36, so 40 holds only where UINT64 is aligned to 8 bytes.
// An alignment of 4 would put ImageSize at 36 and shrink the struct from 64 to 56.
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ImageSize, 40, 72);
// 5B1B31A1-9562-11D2-8E3F-00A0C969723B
constexpr EFI_GUID gEfiLoadedImageProtocolGuid = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// ---------------------------------------------------------------- variables

typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(const CHAR16 *VariableName,
                                             const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                             UINTN *DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(const CHAR16 *VariableName,
                                             const EFI_GUID *VendorGuid, UINT32 Attributes,
                                             UINTN DataSize, const VOID *Data);

// Members typed VOID * are there to hold their slots: removing or reordering one would shift the
// services after it. GetVariable follows a 24-byte header and six pointers, hence 24 + 6 * 4 = 48
// or 24 + 6 * 8 = 72.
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
  VOID *ResetSystem;
  VOID *UpdateCapsule;
  VOID *QueryCapsuleCapabilities;
  VOID *QueryVariableInfo;
};
EFI_CHECK_SIZE(EFI_RUNTIME_SERVICES, 80, 136);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, GetVariable, 48, 72);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, SetVariable, 56, 88);
