// UEFI definitions written from the published table layouts, by area. Tables
// keep every member in its published order; the members nothing here calls are
// opaque pointers, so each later member stays at its published offset. Each
// structure's layout is checked beside it, for 32-bit (IA32, ARM) and 64-bit
// (X64, AArch64) builds alike. Types that only the helper images use (the test
// images and the runner's launcher) live in HelperUefi.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------- calling convention

// Firmware calls use the Microsoft x64 convention on X64, cdecl on IA32 and the
// standard procedure call standard (the compiler's default) on AArch64, ARM and
// RISC-V 64.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#elif defined(__i386__)
#define EFIAPI __attribute__((cdecl))
#elif defined(__aarch64__) || defined(__arm__) || (defined(__riscv) && __riscv_xlen == 64)
#define EFIAPI
#else
#error "GlyphDump builds for IA32, X64, AArch64, ARM and RISC-V 64 only"
#endif

// ---------------------------------------------------------------- base types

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

static_assert(sizeof(CHAR16) == 2, "CHAR16 is UCS-2");
static_assert(sizeof(EFI_STATUS) == sizeof(VOID *), "EFI_STATUS is the native word");

// The published value of a layout for the word size being built.
constexpr UINTN EfiPublished(UINTN Bits32, UINTN Bits64) {
  return sizeof(VOID *) == 4 ? Bits32 : Bits64;
}
#define EFI_CHECK_OFFSET(Type, Member, Bits32, Bits64) \
  static_assert(offsetof(Type, Member) == EfiPublished(Bits32, Bits64), \
                #Type "." #Member " is off its published offset")
#define EFI_CHECK_SIZE(Type, Bits32, Bits64) \
  static_assert(sizeof(Type) == EfiPublished(Bits32, Bits64), #Type " is off its published size")

// ---------------------------------------------------------------- status codes

// The error bit is the top bit of the native word; warnings are small values
// without it.
constexpr UINTN kEfiErrorBit = UINTN(1) << (sizeof(UINTN) * 8 - 1);
constexpr EFI_STATUS EfiError(UINTN Code) { return kEfiErrorBit | Code; }
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & kEfiErrorBit) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
constexpr EFI_STATUS EFI_LOAD_ERROR = EfiError(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiError(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EfiError(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiError(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiError(5);
constexpr EFI_STATUS EFI_NOT_READY = EfiError(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiError(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiError(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiError(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiError(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = EfiError(11);
constexpr EFI_STATUS EFI_NO_MEDIA = EfiError(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiError(13);
constexpr EFI_STATUS EFI_NOT_FOUND = EfiError(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiError(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = EfiError(16);
constexpr EFI_STATUS EFI_NO_MAPPING = EfiError(17);
constexpr EFI_STATUS EFI_TIMEOUT = EfiError(18);
constexpr EFI_STATUS EFI_NOT_STARTED = EfiError(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiError(20);
constexpr EFI_STATUS EFI_ABORTED = EfiError(21);
constexpr EFI_STATUS EFI_ICMP_ERROR = EfiError(22);
constexpr EFI_STATUS EFI_TFTP_ERROR = EfiError(23);
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EfiError(24);
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EfiError(25);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiError(26);
constexpr EFI_STATUS EFI_CRC_ERROR = EfiError(27);
constexpr EFI_STATUS EFI_END_OF_MEDIA = EfiError(28);
// Codes 29 and 30 have no constant of their own: UEFI leaves them reserved.
constexpr EFI_STATUS EFI_END_OF_FILE = EfiError(31);
constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EfiError(32);
constexpr EFI_STATUS EFI_COMPROMISED_DATA = EfiError(33);

// ---------------------------------------------------------------- GUIDs and table headers

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID");

// True when A and B are the same GUID.
bool CompareGuid(const EFI_GUID &A, const EFI_GUID &B);

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER");

constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;   // "IBI SYST"
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ULL;  // "BOOTSERV"

// ---------------------------------------------------------------- console

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;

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
EFI_CHECK_SIZE(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, 40, 80);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString, 4, 8);

// ---------------------------------------------------------------- boot services

enum EFI_MEMORY_TYPE : UINT32 {
  EfiLoaderData = 2,
  EfiBootServicesData = 4,
};

constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002;

typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size,
                                              VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                              VOID **Interface, EFI_HANDLE AgentHandle,
                                              EFI_HANDLE ControllerHandle, UINT32 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration,
                                                VOID **Interface);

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
  VOID *InstallProtocolInterface;
  VOID *ReinstallProtocolInterface;
  VOID *UninstallProtocolInterface;
  VOID *HandleProtocol;
  VOID *Reserved;
  VOID *RegisterProtocolNotify;
  VOID *LocateHandle;
  VOID *LocateDevicePath;
  VOID *InstallConfigurationTable;
  // Images
  VOID *LoadImage;
  VOID *StartImage;
  VOID *Exit;
  VOID *UnloadImage;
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
  VOID *CalculateCrc32;
  // Miscellaneous
  VOID *CopyMem;
  VOID *SetMem;
  VOID *CreateEventEx;
};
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

// ---------------------------------------------------------------- system table

struct EFI_RUNTIME_SERVICES;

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
EFI_CHECK_SIZE(EFI_SYSTEM_TABLE, 72, 120);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConIn, 36, 48);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConOut, 44, 64);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, StdErr, 52, 80);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, RuntimeServices, 56, 88);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, BootServices, 60, 96);

// ---------------------------------------------------------------- HII font

struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4, "EFI_GRAPHICS_OUTPUT_BLT_PIXEL");

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;

struct EFI_IMAGE_OUTPUT {
  UINT16 Width;
  UINT16 Height;
  union {
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Bitmap;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *Screen;
  } Image;
};
EFI_CHECK_SIZE(EFI_IMAGE_OUTPUT, 8, 16);
EFI_CHECK_OFFSET(EFI_IMAGE_OUTPUT, Height, 2, 2);
EFI_CHECK_OFFSET(EFI_IMAGE_OUTPUT, Image, 4, 8);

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
EFI_CHECK_SIZE(EFI_HII_FONT_PROTOCOL, 16, 32);
EFI_CHECK_OFFSET(EFI_HII_FONT_PROTOCOL, GetGlyph, 8, 16);
// E9CA4775-8657-47FC-97E7-7ED65A084324
inline constexpr EFI_GUID gEfiHiiFontProtocolGuid = {
    0xe9ca4775, 0x8657, 0x47fc, {0x97, 0xe7, 0x7e, 0xd6, 0x5a, 0x08, 0x43, 0x24}};

// ---------------------------------------------------------------- shell

// What the UEFI Shell attaches to an application's image handle.
struct EFI_SHELL_PARAMETERS_PROTOCOL {
  CHAR16 **Argv;
  UINTN Argc;
  VOID *StdIn;
  VOID *StdOut;
  VOID *StdErr;
};
EFI_CHECK_SIZE(EFI_SHELL_PARAMETERS_PROTOCOL, 20, 40);
EFI_CHECK_OFFSET(EFI_SHELL_PARAMETERS_PROTOCOL, Argc, 4, 8);
// 752F3136-4E16-4FDC-A22A-E5F46812F4CA
inline constexpr EFI_GUID gEfiShellParametersProtocolGuid = {
    0x752f3136, 0x4e16, 0x4fdc, {0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca}};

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
EFI_CHECK_SIZE(EFI_SHELL_INTERFACE, 44, 88);
EFI_CHECK_OFFSET(EFI_SHELL_INTERFACE, Argv, 8, 16);
EFI_CHECK_OFFSET(EFI_SHELL_INTERFACE, Argc, 12, 24);
EFI_CHECK_OFFSET(EFI_SHELL_INTERFACE, EchoOn, 40, 80);
// 47C7B223-C42A-11D2-8E57-00A0C969723B
inline constexpr EFI_GUID gEfiShellInterfaceGuid = {
    0x47c7b223, 0xc42a, 0x11d2, {0x8e, 0x57, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
