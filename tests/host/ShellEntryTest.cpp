// The image entry and shell entry: where the argument list comes from, and
// what the image returns when there is none.
#include <gtest/gtest.h>

#include "../../uefi/BootServicesTable.h"
#include "../../uefi/ProgramStartup.h"
#include "FakeFirmware.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *);

namespace {

struct MainCall {
  int Calls = 0;
  int Argc = -1;
  CHAR16 **Argv = nullptr;
  STANDARD_STREAMS Streams{};
  int Result = 0;
} gMain;

}  // namespace

// Stands in for the application: records how the start-up called it.
int GlyphDumpMain(int Argc, CHAR16 **Argv) {
  ++gMain.Calls;
  gMain.Argc = Argc;
  gMain.Argv = Argv;
  gMain.Streams = gStandardStreams;
  return gMain.Result;
}

namespace {

class ShellEntryTest : public ::testing::Test {
 protected:
  void SetUp() override { gMain = MainCall{}; }

  EFI_STATUS Start() {
    // The image entry records the tables itself: start from none.
    gST = nullptr;
    gBS = nullptr;
    return _ModuleEntryPoint(Firmware.ImageHandle, &Firmware.SystemTable);
  }

  FakeFirmware Firmware;
  char16_t Name[14] = u"GlyphDump.efi";
  char16_t Extra[2] = u"x";
  CHAR16 *Argv[3] = {Name, Extra, nullptr};
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{Argv, 2, nullptr, nullptr, nullptr};
  EFI_SHELL_INTERFACE OldShell{nullptr, nullptr, Argv, 1, nullptr, 0,
                               nullptr, nullptr, nullptr, nullptr, 0};
};

TEST_F(ShellEntryTest, TakesArgumentsFromTheShellParameters) {
  Firmware.AttachToImage(gEfiShellParametersProtocolGuid, &Parameters);
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(gMain.Calls, 1);
  EXPECT_EQ(gMain.Argc, 2);
  EXPECT_EQ(gMain.Argv, Argv);
  EXPECT_EQ(gST, &Firmware.SystemTable);
  EXPECT_EQ(gBS, &Firmware.BootServices);
}

TEST_F(ShellEntryTest, FallsBackToTheOlderShellInterface) {
  Firmware.AttachToImage(gEfiShellInterfaceGuid, &OldShell);
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(gMain.Calls, 1);
  EXPECT_EQ(gMain.Argc, 1);
  EXPECT_EQ(gMain.Argv, Argv);
}

TEST_F(ShellEntryTest, PrefersShellParametersWhenBothArePresent) {
  Firmware.AttachToImage(gEfiShellInterfaceGuid, &OldShell);
  Firmware.AttachToImage(gEfiShellParametersProtocolGuid, &Parameters);
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(gMain.Calls, 1);
  EXPECT_EQ(gMain.Argc, 2);
}

TEST_F(ShellEntryTest, WithNeitherTheProgramNeverRuns) {
  const EFI_STATUS Status = Start();
  EXPECT_TRUE(EFI_ERROR(Status)) << Status;
  EXPECT_EQ(gMain.Calls, 0);
  EXPECT_TRUE(Firmware.Writes().empty());
  ASSERT_EQ(Firmware.OpenedProtocols.size(), 2u);
  EXPECT_TRUE(CompareGuid(*Firmware.OpenedProtocols[0], gEfiShellParametersProtocolGuid));
  EXPECT_TRUE(CompareGuid(*Firmware.OpenedProtocols[1], gEfiShellInterfaceGuid));
}

TEST_F(ShellEntryTest, ProgramValueBecomesTheImageStatusUnchanged) {
  Firmware.AttachToImage(gEfiShellParametersProtocolGuid, &Parameters);
  for (int Result : {0, 7, -1}) {
    gMain.Result = Result;
    EXPECT_EQ(Start(), EFI_STATUS(INTN(Result))) << Result;
  }
}

TEST_F(ShellEntryTest, StreamsAreReadyWhileTheProgramRunsAndReleasedAfter) {
  Firmware.AttachToImage(gEfiShellParametersProtocolGuid, &Parameters);
  Start();
  EXPECT_EQ(gMain.Streams.Out, &Firmware.ConOut);
  EXPECT_EQ(gMain.Streams.Err, &Firmware.ConOut);
  EXPECT_EQ(gStandardStreams.Out, nullptr);
  EXPECT_EQ(gStandardStreams.Err, nullptr);
}

TEST_F(ShellEntryTest, ASystemTableWithoutAConsoleEndsTheStart) {
  Firmware.AttachToImage(gEfiShellParametersProtocolGuid, &Parameters);
  Firmware.SystemTable.ConOut = nullptr;
  EXPECT_TRUE(EFI_ERROR(Start()));
  EXPECT_EQ(gMain.Calls, 0);
}

}  // namespace
