// UEFI definitions written from the published table layouts, by area. Tables
// keep every member in its published order; the members nothing here calls are
// opaque pointers, so each later member stays at its published offset, and
// every member that is called has its published function type. Each
// structure's layout is checked beside it, for 32-bit (IA32, ARM) and 64-bit
// (X64, AArch64, RISC-V 64) builds alike; each protocol carries its GUID.
//
// These are what GlyphDump itself uses; what only the helper images use is in
// uefi-helpers/Uefi.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------- calling convention

// Firmware calls use the Microsoft x64 convention on X64, cdecl on IA32 and the
// standard procedure call standard (the compiler's default) elsewhere.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#elif defined(__i386__)
// Stated outright, so that firmware calls keep this convention even when a compiler option changes
// the default one.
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
typedef int16_t INT16;
typedef int32_t INT32;
// As wide as a pointer: 4 bytes on the 32-bit builds and 8 on the 64-bit ones. Table members of
// this type therefore move the offsets behind them just as pointers do.
typedef uintptr_t UINTN;
typedef intptr_t INTN;
// One byte, not C++ bool: it can hold values other than 0 and 1, so test it against zero rather
// than comparing it with 1.
typedef uint8_t BOOLEAN;
// char16_t makes u"..." literals usable as CHAR16 strings. It is a type of its own in C++, so a
// UINT16 pointer does not convert to a CHAR16 pointer without a cast.
typedef char16_t CHAR16;
typedef void VOID;

// An alias of UINTN, not a distinct type: overloads cannot tell a status from a plain number, and
// the compiler does not object when one is passed for the other.
typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;

static_assert(sizeof(CHAR16) == 2, "CHAR16 is UCS-2");
static_assert(sizeof(EFI_STATUS) == sizeof(VOID *), "EFI_STATUS is the native word");

// The published value of a layout for the word size being built.
constexpr UINTN EfiPublished(UINTN Bits32, UINTN Bits64) {
  // The word size is known at compile time, so EfiPublished(36, 48) is the constant 36 on a 32-bit
  // build and 48 on a 64-bit one.
  return sizeof(VOID *) == 4 ? Bits32 : Bits64;
}
// Takes the 32-bit offset first, then the 64-bit one. The check runs at compile time and adds
// nothing to the image; a member inserted or dropped ahead of the checked one stops the build with
// the type and member in the message.
#define EFI_CHECK_OFFSET(Type, Member, Bits32, Bits64) \
  static_assert(offsetof(Type, Member) == EfiPublished(Bits32, Bits64), \
                #Type "." #Member " is off its published offset")
// The size includes padding at the end, so it also depends on the structure's alignment and not
// only on its last member.
#define EFI_CHECK_SIZE(Type, Bits32, Bits64) \
  static_assert(sizeof(Type) == EfiPublished(Bits32, Bits64), #Type " is off its published size")

// ---------------------------------------------------------------- status codes

// The error bit is the top bit of the native word; warnings are small values
// without it.
constexpr UINTN kEfiErrorBit = UINTN(1) << (sizeof(UINTN) * 8 - 1);
// EfiError(14) is 8000000E on a 32-bit build and 800000000000000E on a 64-bit one. The code stays
// in the low bits, so the same list serves both word sizes.
constexpr EFI_STATUS EfiError(UINTN Code) { return kEfiErrorBit | Code; }
// Warnings count as no error here: EFI_WARN_STALE_DATA is 5, without the top bit, and gives false.
// Code that must stop on warnings too compares with EFI_SUCCESS instead, as OpenOnImage does.
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & kEfiErrorBit) != 0; }

// Every status the layer knows: STATUS(constant, value, name) and, for the two
// codes UEFI leaves reserved, RESERVED(value, name) with no constant. The
// constants below and the names "%r" prints both come from this one list.
#define EFI_STATUS_LIST(STATUS, RESERVED) \
  STATUS(EFI_SUCCESS, 0, "Success") \
  STATUS(EFI_WARN_UNKNOWN_GLYPH, 1, "Warning Unknown Glyph") \
  STATUS(EFI_WARN_DELETE_FAILURE, 2, "Warning Delete Failure") \
  STATUS(EFI_WARN_WRITE_FAILURE, 3, "Warning Write Failure") \
  STATUS(EFI_WARN_BUFFER_TOO_SMALL, 4, "Warning Buffer Too Small") \
  STATUS(EFI_WARN_STALE_DATA, 5, "Warning Stale Data") \
  STATUS(EFI_LOAD_ERROR, EfiError(1), "Load Error") \
  STATUS(EFI_INVALID_PARAMETER, EfiError(2), "Invalid Parameter") \
  STATUS(EFI_UNSUPPORTED, EfiError(3), "Unsupported") \
  STATUS(EFI_BAD_BUFFER_SIZE, EfiError(4), "Bad Buffer Size") \
  STATUS(EFI_BUFFER_TOO_SMALL, EfiError(5), "Buffer Too Small") \
  STATUS(EFI_NOT_READY, EfiError(6), "Not Ready") \
  STATUS(EFI_DEVICE_ERROR, EfiError(7), "Device Error") \
  STATUS(EFI_WRITE_PROTECTED, EfiError(8), "Write Protected") \
  STATUS(EFI_OUT_OF_RESOURCES, EfiError(9), "Out of Resources") \
  STATUS(EFI_VOLUME_CORRUPTED, EfiError(10), "Volume Corrupt") \
  STATUS(EFI_VOLUME_FULL, EfiError(11), "Volume Full") \
  STATUS(EFI_NO_MEDIA, EfiError(12), "No Media") \
  STATUS(EFI_MEDIA_CHANGED, EfiError(13), "Media changed") \
  STATUS(EFI_NOT_FOUND, EfiError(14), "Not Found") \
  STATUS(EFI_ACCESS_DENIED, EfiError(15), "Access Denied") \
  STATUS(EFI_NO_RESPONSE, EfiError(16), "No Response") \
  STATUS(EFI_NO_MAPPING, EfiError(17), "No mapping") \
  STATUS(EFI_TIMEOUT, EfiError(18), "Time out") \
  STATUS(EFI_NOT_STARTED, EfiError(19), "Not started") \
  STATUS(EFI_ALREADY_STARTED, EfiError(20), "Already started") \
  STATUS(EFI_ABORTED, EfiError(21), "Aborted") \
  STATUS(EFI_ICMP_ERROR, EfiError(22), "ICMP Error") \
  STATUS(EFI_TFTP_ERROR, EfiError(23), "TFTP Error") \
  STATUS(EFI_PROTOCOL_ERROR, EfiError(24), "Protocol Error") \
  STATUS(EFI_INCOMPATIBLE_VERSION, EfiError(25), "Incompatible Version") \
  STATUS(EFI_SECURITY_VIOLATION, EfiError(26), "Security Violation") \
  STATUS(EFI_CRC_ERROR, EfiError(27), "CRC Error") \
  STATUS(EFI_END_OF_MEDIA, EfiError(28), "End of Media") \
  RESERVED(EfiError(29), "Reserved (29)") \
  RESERVED(EfiError(30), "Reserved (30)") \
  STATUS(EFI_END_OF_FILE, EfiError(31), "End of File") \
  STATUS(EFI_INVALID_LANGUAGE, EfiError(32), "Invalid Language") \
  STATUS(EFI_COMPROMISED_DATA, EfiError(33), "Compromised Data")

// Drops the name and keeps the constant. The semicolon belongs to the expansion because the list
// puts no separator between its entries.
#define EFI_DEFINE_STATUS(Constant, Value, Name) constexpr EFI_STATUS Constant = Value;
// Expands to nothing, so the reserved codes 29 and 30 stay in the list for their names without
// becoming constants.
#define EFI_NO_CONSTANT(Value, Name)
// Both helper macros are undefined right after this use, which leaves the list free to be expanded
// again with other macros.
EFI_STATUS_LIST(EFI_DEFINE_STATUS, EFI_NO_CONSTANT)
#undef EFI_DEFINE_STATUS
#undef EFI_NO_CONSTANT

// ---------------------------------------------------------------- GUIDs and table headers

struct EFI_GUID {
  // The first three fields are integers in the machine's byte order, while Data4 is plain bytes.
  // On these little-endian builds a Data1 of E9CA4775 lies in memory as 75 47 CA E9, so a GUID's
  // written form cannot be compared byte by byte with memory.
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  // Holds the last two groups of the written form: 97E7-7ED65A084324 becomes 97 E7 7E D6 5A 08 43
  // 24, in that order.
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID");

// Starts the system table, the boot services and the runtime services, so their own members begin
// at offset 24 on every build.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  // Covers HeaderSize bytes of the whole table, not just this header, and is computed with this
  // field set to zero. A table whose members are changed needs it computed again.
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER");

// ---------------------------------------------------------------- console

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
// Declared early because the system table points to it; the layout follows in the helper images'
// half.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;

// Left incomplete: a pointer to it can be handed on, but the compiler rejects reading through it.
struct SIMPLE_TEXT_OUTPUT_MODE;

// String ends at its first zero character, as no length is passed. The protocol itself goes in as
// This, since these are plain function pointers without an implicit object.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                            const CHAR16 *String);
// The members only a console that stands in for the firmware's forwards.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_RESET)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                           BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_TEST_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                 const CHAR16 *String);
// Columns and Rows are outputs; ModeNumber selects the mode asked about, which need not be the
// current one.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_QUERY_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                UINTN ModeNumber, UINTN *Columns, UINTN *Rows);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                              UINTN ModeNumber);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_ATTRIBUTE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                   UINTN Attribute);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_CLEAR_SCREEN)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
// Column comes before Row, both counted from zero in character cells.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_CURSOR_POSITION)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                         UINTN Column, UINTN Row);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_ENABLE_CURSOR)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                   BOOLEAN Visible);

// Ten pointers in a row, hence 40 or 80 bytes. A replacement console must fill the function slots
// in this order, since callers reach them by offset alone.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_TEXT_RESET Reset;
  EFI_TEXT_STRING OutputString;
  EFI_TEXT_TEST_STRING TestString;
  EFI_TEXT_QUERY_MODE QueryMode;
  EFI_TEXT_SET_MODE SetMode;
  EFI_TEXT_SET_ATTRIBUTE SetAttribute;
  EFI_TEXT_CLEAR_SCREEN ClearScreen;
  EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
  EFI_TEXT_ENABLE_CURSOR EnableCursor;
  // Data, not a function: a console that forwards to another must supply this pointer as well,
  // because callers read the mode directly instead of asking through a call.
  SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
EFI_CHECK_SIZE(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, 40, 80);
// OutputString is the second slot, one pointer in; Print depends on it for its output.
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString, 4, 8);

// ---------------------------------------------------------------- HII font

struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
  // Blue comes first in memory. Read as a little-endian 32-bit number, a pixel with Red FF, Green
  // 80, Blue 10 and Reserved 0 is 00FF8010.
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4, "EFI_GRAPHICS_OUTPUT_BLT_PIXEL");

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;

// Describes either a bitmap in memory or a screen. Nothing in the structure tells which union
// member is in use; the call it is passed to decides that.
struct EFI_IMAGE_OUTPUT {
  UINT16 Width;
  UINT16 Height;
  // Both members are pointers, so the union is one word. On 64-bit builds four bytes of padding
  // precede it: 2 + 2 + 4 + 8 gives the 16 checked below.
  union {
    // Width times Height pixels, row after row without gaps: the pixel at column X of row Y is
    // Bitmap[Y * Width + X].
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Bitmap;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *Screen;
  } Image;
};
EFI_CHECK_SIZE(EFI_IMAGE_OUTPUT, 8, 16);
EFI_CHECK_OFFSET(EFI_IMAGE_OUTPUT, Height, 2, 2);
EFI_CHECK_OFFSET(EFI_IMAGE_OUTPUT, Image, 4, 8);

struct EFI_FONT_DISPLAY_INFO;
struct EFI_HII_FONT_PROTOCOL;

// Blt receives a pointer to an image that the firmware allocates, so the caller owns it and gives
// it back with FreePool. The pixels behind its Bitmap are a separate buffer from the structure.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_GLYPH)(const EFI_HII_FONT_PROTOCOL *This, CHAR16 Char,
                                              const EFI_FONT_DISPLAY_INFO *StringInfo,
                                              EFI_IMAGE_OUTPUT **Blt, UINTN *Baseline);

// The GUID is a static member and takes no room in the table: the four pointers alone make up the
// 16 or 32 bytes. The other protocols here rely on the same rule.
struct EFI_HII_FONT_PROTOCOL {
  // E9CA4775-8657-47FC-97E7-7ED65A084324
  static constexpr EFI_GUID Guid = {
      0xe9ca4775, 0x8657, 0x47fc, {0x97, 0xe7, 0x7e, 0xd6, 0x5a, 0x08, 0x43, 0x24}};

  VOID *StringToImage;
  VOID *StringIdToImage;
  EFI_HII_GET_GLYPH GetGlyph;
  VOID *GetFontInfo;
};
EFI_CHECK_SIZE(EFI_HII_FONT_PROTOCOL, 16, 32);
EFI_CHECK_OFFSET(EFI_HII_FONT_PROTOCOL, GetGlyph, 8, 16);
// The name firmware engineers know the font GUID by.
inline constexpr const EFI_GUID &gEfiHiiFontProtocolGuid = EFI_HII_FONT_PROTOCOL::Guid;

// ---------------------------------------------------------------- shell

// What the UEFI Shell attaches to an application's image handle.
struct EFI_SHELL_PARAMETERS_PROTOCOL {
  // 752F3136-4E16-4FDC-A22A-E5F46812F4CA
  static constexpr EFI_GUID Guid = {
      0x752f3136, 0x4e16, 0x4fdc, {0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca}};

  // Argv comes before Argc here, the reverse of ProgramStartup's parameters. Swapping the two
  // members would hand a pointer over as the count.
  CHAR16 **Argv;
  UINTN Argc;
  // The shell's own stream handles, opaque here. The program start-up does not use them and takes
  // its streams from the system table.
  VOID *StdIn;
  VOID *StdOut;
  VOID *StdErr;
};
EFI_CHECK_SIZE(EFI_SHELL_PARAMETERS_PROTOCOL, 20, 40);
EFI_CHECK_OFFSET(EFI_SHELL_PARAMETERS_PROTOCOL, Argc, 4, 8);

// The older shell's interface, still offered by shells for compatibility.
struct EFI_SHELL_INTERFACE {
  // 47C7B223-C42A-11D2-8E57-00A0C969723B
  static constexpr EFI_GUID Guid = {
      0x47c7b223, 0xc42a, 0x11d2, {0x8e, 0x57, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

  EFI_HANDLE ImageHandle;
  VOID *Info;
  // Same pair and order as in the newer protocol, but two words further in, so one structure
  // cannot stand for the other.
  CHAR16 **Argv;
  UINTN Argc;
  CHAR16 **RedirArgv;
  UINTN RedirArgc;
  VOID *StdIn;
  VOID *StdOut;
  VOID *StdErr;
  VOID *ArgInfo;
  // Ten words precede this byte, 40 or 80 bytes. Padding then rounds the structure up to a whole
  // word, which gives 44 and 88.
  BOOLEAN EchoOn;
};
EFI_CHECK_SIZE(EFI_SHELL_INTERFACE, 44, 88);
EFI_CHECK_OFFSET(EFI_SHELL_INTERFACE, Argv, 8, 16);
EFI_CHECK_OFFSET(EFI_SHELL_INTERFACE, Argc, 12, 24);
EFI_CHECK_OFFSET(EFI_SHELL_INTERFACE, EchoOn, 40, 80);

// ---------------------------------------------------------------- boot services

enum EFI_MEMORY_TYPE : UINT32 {
  // The fixed UINT32 base keeps the type at four bytes in tables and calls, and lets it carry
  // memory types that have no name here, such as 3.
  EfiLoaderData = 2,
  EfiBootServicesData = 4,
};

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE = 0 };

// LocateHandle's search by protocol: with no buffer it answers Buffer Too
// Small and how many bytes the matching handles take.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { ByProtocol = 2 };

// Asks for the interface without claiming it. An open of this kind needs no matching
// CloseProtocol, which is why OpenOnImage has none.
constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002;

// Incomplete at this point; LoadImage's type needs only a pointer to it.
struct EFI_DEVICE_PATH_PROTOCOL;

// The members GlyphDump calls.
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                              VOID **Interface, EFI_HANDLE AgentHandle,
                                              EFI_HANDLE ControllerHandle, UINT32 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration,
                                                VOID **Interface);
// The members only the helper images call.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size,
                                              VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle,
                                                           const EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType,
                                                           VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             const EFI_GUID *Protocol,
                                                             VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                           VOID *SourceBuffer, UINTN SourceSize,
                                           EFI_HANDLE *ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                            CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_CALCULATE_CRC32)(const VOID *Data, UINTN DataSize,
                                                UINT32 *Crc32);
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                              const EFI_GUID *Protocol, VOID *SearchKey,
                                              UINTN *BufferSize, EFI_HANDLE *Buffer);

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
  VOID *HandleProtocol;
  VOID *Reserved;
  VOID *RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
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
  EFI_STALL Stall;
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
  // This call and the next take a variable argument list of GUID and interface pairs in the
  // firmware's convention.
  VOID *InstallMultipleProtocolInterfaces;
  VOID *UninstallMultipleProtocolInterfaces;
  // CRC
  EFI_CALCULATE_CRC32 CalculateCrc32;
  // Miscellaneous
  VOID *CopyMem;
  VOID *SetMem;
  // The last slot, number 43 from zero. Its offset check catches a pointer missing or added
  // anywhere before it, though not two opaque members that have changed places.
  VOID *CreateEventEx;
};
EFI_CHECK_SIZE(EFI_BOOT_SERVICES, 200, 376);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, AllocatePool, 44, 64);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, FreePool, 48, 72);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, InstallProtocolInterface, 76, 128);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, UninstallProtocolInterface, 84, 144);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, LocateHandle, 100, 176);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, LoadImage, 112, 200);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, StartImage, 116, 208);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, UnloadImage, 124, 224);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, Stall, 136, 248);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, OpenProtocol, 152, 280);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, LocateProtocol, 172, 320);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, CalculateCrc32, 184, 344);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, CreateEventEx, 196, 368);

// ---------------------------------------------------------------- system table

struct EFI_RUNTIME_SERVICES;

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Four bytes on every build. On 64-bit ones padding follows, as the next handle needs an offset
  // divisible by 8; this is why ConIn is at 48 there and not at 44.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  // The start-up refuses to go on when this is null, and Print reads it again at each write, so a
  // console put here later takes effect at once.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  // Usable only until ExitBootServices succeeds. Console output goes through boot-time protocols
  // and ends with it.
  EFI_BOOT_SERVICES *BootServices;
  // Counts the entries of the array behind ConfigurationTable, not bytes.
  UINTN NumberOfTableEntries;
  VOID *ConfigurationTable;
};
EFI_CHECK_SIZE(EFI_SYSTEM_TABLE, 72, 120);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConIn, 36, 48);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConOut, 44, 64);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, StdErr, 52, 80);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, RuntimeServices, 56, 88);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, BootServices, 60, 96);
