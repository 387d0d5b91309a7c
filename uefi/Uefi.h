// The UEFI definitions GlyphDump uses, written from the published table layouts.
// Only what the program touches is typed; members it never calls stay opaque
// pointers so that every later member keeps its published offset.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One calling convention for every firmware call: the Microsoft x64 convention
// on 64-bit, the default cdecl on IA32.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#elif defined(__i386__)
#define EFIAPI __attribute__((cdecl))
#else
#error "GlyphDump builds for IA32 and X64 only"
#endif

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int32_t INT32;
typedef uintptr_t UINTN;
typedef intptr_t INTN;
typedef uint8_t BOOLEAN;
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;

// Status values: the error bit is the top bit of the native word.
constexpr UINTN kEfiErrorBit = UINTN(1) << (sizeof(UINTN) * 8 - 1);
constexpr EFI_STATUS EfiError(UINTN Code) { return kEfiErrorBit | Code; }
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & kEfiErrorBit) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
constexpr EFI_STATUS EFI_LOAD_ERROR = EfiError(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiError(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EfiError(3);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiError(5);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiError(7);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiError(9);
constexpr EFI_STATUS EFI_NOT_FOUND = EfiError(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiError(15);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiError(26);
constexpr EFI_STATUS EFI_COMPROMISED_DATA = EfiError(33);

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;   // "IBI SYST"
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ULL;  // "BOOTSERV"

// ---------------------------------------------------------------- console

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                            const CHAR16 *String);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  VOID *Reset;
  EFI_TEXT_STRING OutputString;
  VOID *TestString;
  VOID *QueryMode;
  VOID *SetMode;
  VOID *SetAttribute;
  VOID *ClearScreen;
  VOID *SetCursorPosition;
  VOID *EnableCursor;
  VOID *Mode;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;

// ---------------------------------------------------------------- boot services

enum EFI_MEMORY_TYPE : UINT32 {
  EfiLoaderData = 2,
  EfiBootServicesData = 4,
};

constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002;

// A device path is a run of variable-length nodes ending with an end node.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size,
                                              VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle,
                                                           const EFI_GUID *Protocol,
                                                           UINT32 InterfaceType,
                                                           VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             const EFI_GUID *Protocol,
                                                             VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                VOID **Interface);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                           VOID *SourceBuffer, UINTN SourceSize,
                                           EFI_HANDLE *ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                            CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                              VOID **Interface, EFI_HANDLE AgentHandle,
                                              EFI_HANDLE ControllerHandle, UINT32 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration,
                                                VOID **Interface);
typedef EFI_STATUS(EFIAPI *EFI_CALCULATE_CRC32)(const VOID *Data, UINTN DataSize,
                                                UINT32 *Crc32);

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Task priority
  VOID *RaiseTPL;
  VOID *RestoreTPL;
  // Memory
  VOID *AllocatePages;
  VOID *FreePages;
  VOID *GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  // Events and timers
  VOID *CreateEvent;
  VOID *SetTimer;
  VOID *WaitForEvent;
  VOID *SignalEvent;
  VOID *CloseEvent;
  VOID *CheckEvent;
  // Protocol handlers
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  VOID *ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  VOID *Reserved;
  VOID *RegisterProtocolNotify;
  VOID *LocateHandle;
  VOID *LocateDevicePath;
  VOID *InstallConfigurationTable;
  // Images
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  VOID *Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  VOID *ExitBootServices;
  // Miscellaneous
  VOID *GetNextMonotonicCount;
  VOID *Stall;
  VOID *SetWatchdogTimer;
  // Driver support
  VOID *ConnectController;
  VOID *DisconnectController;
  // Open and close protocol
  EFI_OPEN_PROTOCOL OpenProtocol;
  VOID *CloseProtocol;
  VOID *OpenProtocolInformation;
  // Library
  VOID *ProtocolsPerHandle;
  VOID *LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  VOID *InstallMultipleProtocolInterfaces;
  VOID *UninstallMultipleProtocolInterfaces;
  // CRC
  EFI_CALCULATE_CRC32 CalculateCrc32;
  // Miscellaneous
  VOID *CopyMem;
  VOID *SetMem;
  VOID *CreateEventEx;
};

// ---------------------------------------------------------------- runtime services

typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(const CHAR16 *VariableName,
                                             const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                             UINTN *DataSize, VOID *Data);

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
  VOID *SetVariable;
  VOID *GetNextHighMonotonicCount;
  VOID *ResetSystem;
  VOID *UpdateCapsule;
  VOID *QueryCapsuleCapabilities;
  VOID *QueryVariableInfo;
};

// ---------------------------------------------------------------- system table

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  VOID *ConfigurationTable;
};

// ---------------------------------------------------------------- HII font

struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;

struct EFI_IMAGE_OUTPUT {
  UINT16 Width;
  UINT16 Height;
  union {
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Bitmap;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *Screen;
  } Image;
};

struct EFI_FONT_DISPLAY_INFO;
struct EFI_HII_FONT_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_HII_GET_GLYPH)(const EFI_HII_FONT_PROTOCOL *This, CHAR16 Char,
                                              const EFI_FONT_DISPLAY_INFO *StringInfo,
                                              EFI_IMAGE_OUTPUT **Blt, UINTN *Baseline);

struct EFI_HII_FONT_PROTOCOL {
  VOID *StringToImage;
  VOID *StringIdToImage;
  EFI_HII_GET_GLYPH GetGlyph;
  VOID *GetFontInfo;
};

// ---------------------------------------------------------------- shell

// What the UEFI Shell attaches to an application's image handle.
struct EFI_SHELL_PARAMETERS_PROTOCOL {
  CHAR16 **Argv;
  UINTN Argc;
  VOID *StdIn;
  VOID *StdOut;
  VOID *StdErr;
};

// The older shell's interface, still offered by shells for compatibility.
struct EFI_SHELL_INTERFACE {
  EFI_HANDLE ImageHandle;
  VOID *Info;
  CHAR16 **Argv;
  UINTN Argc;
  CHAR16 **RedirArgv;
  UINTN RedirArgc;
  VOID *StdIn;
  VOID *StdOut;
  VOID *StdErr;
  VOID *ArgInfo;
  BOOLEAN EchoOn;
};

// ---------------------------------------------------------------- loaded image

struct EFI_LOADED_IMAGE_PROTOCOL {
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

constexpr UINT32 EFI_NATIVE_INTERFACE = 0;

// ---------------------------------------------------------------- GUIDs

extern const EFI_GUID gEfiHiiFontProtocolGuid;
extern const EFI_GUID gEfiShellParametersProtocolGuid;
extern const EFI_GUID gEfiShellInterfaceGuid;
extern const EFI_GUID gEfiLoadedImageProtocolGuid;
extern const EFI_GUID gEfiDevicePathProtocolGuid;

// True when A and B are the same GUID.
bool CompareGuid(const EFI_GUID &A, const EFI_GUID &B);

// ---------------------------------------------------------------- layout checks

// The published value for the architecture being built.
constexpr UINTN EfiPublished(UINTN Ia32, UINTN X64) { return sizeof(VOID *) == 4 ? Ia32 : X64; }
#define EFI_CHECK_OFFSET(Type, Member, Ia32, X64) \
  static_assert(offsetof(Type, Member) == EfiPublished(Ia32, X64), \
                #Type "." #Member " is off its published offset")
#define EFI_CHECK_SIZE(Type, Ia32, X64) \
  static_assert(sizeof(Type) == EfiPublished(Ia32, X64), #Type " is off its published size")

static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID");
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4, "EFI_GRAPHICS_OUTPUT_BLT_PIXEL");
static_assert(sizeof(CHAR16) == 2, "CHAR16");
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "EFI_DEVICE_PATH_PROTOCOL");
static_assert(sizeof(EFI_STATUS) == sizeof(VOID *), "EFI_STATUS is the native word");

EFI_CHECK_SIZE(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, 40, 80);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString, 4, 8);

EFI_CHECK_SIZE(EFI_BOOT_SERVICES, 200, 376);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, AllocatePool, 44, 64);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, FreePool, 48, 72);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, InstallProtocolInterface, 76, 128);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, UninstallProtocolInterface, 84, 144);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, HandleProtocol, 88, 152);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, LoadImage, 112, 200);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, StartImage, 116, 208);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, UnloadImage, 124, 224);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, OpenProtocol, 152, 280);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, LocateProtocol, 172, 320);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, CalculateCrc32, 184, 344);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, CreateEventEx, 196, 368);

EFI_CHECK_SIZE(EFI_RUNTIME_SERVICES, 80, 136);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, GetVariable, 48, 72);

EFI_CHECK_SIZE(EFI_SYSTEM_TABLE, 72, 120);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, RuntimeServices, 56, 88);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConIn, 36, 48);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConOut, 44, 64);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, StdErr, 52, 80);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, BootServices, 60, 96);

EFI_CHECK_SIZE(EFI_IMAGE_OUTPUT, 8, 16);
EFI_CHECK_OFFSET(EFI_IMAGE_OUTPUT, Height, 2, 2);
EFI_CHECK_OFFSET(EFI_IMAGE_OUTPUT, Image, 4, 8);

EFI_CHECK_SIZE(EFI_HII_FONT_PROTOCOL, 16, 32);
EFI_CHECK_OFFSET(EFI_HII_FONT_PROTOCOL, GetGlyph, 8, 16);

EFI_CHECK_SIZE(EFI_SHELL_PARAMETERS_PROTOCOL, 20, 40);
EFI_CHECK_OFFSET(EFI_SHELL_PARAMETERS_PROTOCOL, Argc, 4, 8);

EFI_CHECK_SIZE(EFI_SHELL_INTERFACE, 44, 88);
EFI_CHECK_OFFSET(EFI_SHELL_INTERFACE, Argv, 8, 16);
EFI_CHECK_OFFSET(EFI_SHELL_INTERFACE, Argc, 12, 24);
EFI_CHECK_OFFSET(EFI_SHELL_INTERFACE, EchoOn, 40, 80);

EFI_CHECK_SIZE(EFI_LOADED_IMAGE_PROTOCOL, 64, 96);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize, 24, 48);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ImageBase, 32, 64);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ImageSize, 40, 72);

#undef EFI_CHECK_OFFSET
#undef EFI_CHECK_SIZE
