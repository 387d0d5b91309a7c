// The layer's GUIDs against their published values, written out here as the
// UEFI and the UEFI Shell publish them, and CompareGuid itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "uefi-helpers/Uefi.h"

namespace {

// "E9CA4775-8657-47FC-97E7-7ED65A084324" as an EFI_GUID.
EFI_GUID Parse(const std::string &Text) {
  // Reads Digits hex digits from position At. The callers skip the dashes at 8, 13, 18 and 23.
  auto Hex = [&](size_t At, size_t Digits) {
    return std::strtoull(Text.substr(At, Digits).c_str(), nullptr, 16);
  };
  // The first three groups are numbers and are stored in the machine's byte order. The last two
  // groups are single bytes kept in the order they are written, so they fill Data4 one by one.
  EFI_GUID Guid{UINT32(Hex(0, 8)), UINT16(Hex(9, 4)), UINT16(Hex(14, 4)), {}};
  Guid.Data4[0] = UINT8(Hex(19, 2));
  Guid.Data4[1] = UINT8(Hex(21, 2));
  // Starts after the last dash, at 24, and steps two digits at a time: index 5 reads positions 34
  // and 35, the final 24 of the example.
  for (size_t Index = 0; Index < 6; ++Index) Guid.Data4[2 + Index] = UINT8(Hex(24 + 2 * Index, 2));
  return Guid;
}

// Compares raw memory rather than calling CompareGuid, so an error there cannot hide a wrong value
// in the table.
bool SameBytes(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, 16) == 0; }

TEST(Guids, EachIsItsPublishedValue) {
  const struct {
    const char *Name;
    const EFI_GUID &Guid;
    const char *Published;
  } Cases[] = {
      {"HII font", EFI_HII_FONT_PROTOCOL::Guid, "E9CA4775-8657-47FC-97E7-7ED65A084324"},
      {"shell parameters", EFI_SHELL_PARAMETERS_PROTOCOL::Guid,
       "752F3136-4E16-4FDC-A22A-E5F46812F4CA"},
      {"older shell interface", EFI_SHELL_INTERFACE::Guid, "47C7B223-C42A-11D2-8E57-00A0C969723B"},
      {"device path", EFI_DEVICE_PATH_PROTOCOL::Guid, "09576E91-6D3F-11D2-8E39-00A0C969723B"},
      {"loaded image", EFI_LOADED_IMAGE_PROTOCOL::Guid, "5B1B31A1-9562-11D2-8E3F-00A0C969723B"},
      {"simple file system", EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::Guid,
       "964E5B22-6459-11D2-8E39-00A0C969723B"},
      {"global variables", gEfiGlobalVariableGuid, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
      {"image security database", gEfiImageSecurityDatabaseGuid,
       "D719B2CB-3D3A-4596-A3BC-DAD00E67656F"},
      {"shell variables", gEfiShellVariableGuid, "158DEF5A-F656-419C-B027-7A3192C079D2"},
  };
  for (const auto &Case : Cases) {
    EXPECT_TRUE(SameBytes(Case.Guid, Parse(Case.Published))) << Case.Name;
  }
  // The font GUID also exists as a variable of its own, and the two must not drift apart.
  EXPECT_TRUE(SameBytes(gEfiHiiFontProtocolGuid, EFI_HII_FONT_PROTOCOL::Guid));
}

TEST(Guids, CompareGuidSeesEveryByte) {
  const EFI_GUID Original = Parse("E9CA4775-8657-47FC-97E7-7ED65A084324");
  EXPECT_TRUE(CompareGuid(Original, Original));
  // Flipping one bit in one byte at a time catches a comparison that skips part of the GUID. Both
  // argument orders are tried, since the result must not depend on them.
  for (size_t Byte = 0; Byte < sizeof(EFI_GUID); ++Byte) {
    EFI_GUID Changed = Original;
    reinterpret_cast<UINT8 *>(&Changed)[Byte] ^= 0x01;
    EXPECT_FALSE(CompareGuid(Original, Changed)) << "byte " << Byte;
    EXPECT_FALSE(CompareGuid(Changed, Original)) << "byte " << Byte;
  }
}

}  // namespace
