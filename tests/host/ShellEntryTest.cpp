// The image entry and shell entry: where the argument list comes from, and
// what the image returns when there is none.
#include <gtest/gtest.h>

#include <climits>

#include "tests/support/FakeFirmware.h"
#include "uefi/BootServices.h"
#include "uefi/ShellApplication.h"

namespace {

struct MainCall {
  int Calls = 0;
  int Argc = -1;
  CHAR16 **Argv = nullptr;
  // The tables as the program found them recorded.
  EFI_HANDLE ImageHandle = nullptr;
  EFI_SYSTEM_TABLE *SystemTable = nullptr;
  EFI_BOOT_SERVICES *BootServices = nullptr;
  int Result = 0;
} gMain;

// Stands in for a program: records how the start-up called it.
int RecordingMain(int Argc, CHAR16 **Argv) {
  ++gMain.Calls;
  gMain.Argc = Argc;
  gMain.Argv = Argv;
  gMain.ImageHandle = gImageHandle;
  gMain.SystemTable = gST;
  gMain.BootServices = gBS;
  return gMain.Result;
}

}  // namespace

SHELL_APP_MAIN(RecordingMain)

namespace {

// What a shell attaches, and a start of the image against a fake firmware.
struct ShellRun {
  ShellRun() { gMain = MainCall{}; }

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

class ShellEntryTest : public ::testing::Test, protected ShellRun {};

// Which protocols the shell attached, and the argument count the program must see.
TEST(ShellEntry, TakesArgumentsFromTheShellProtocolOnTheHandle) {
  struct Case {
    const char *Name;
    bool Parameters;
    bool OldShell;
    int Argc;
  };
  const Case Cases[] = {
      {"shell parameters", true, false, 2},
      {"older shell interface", false, true, 1},
      {"both: shell parameters win", true, true, 2},
  };
  for (const Case &Each : Cases) {
    ShellRun Run;
    if (Each.OldShell) Run.Firmware.AttachToImage(EFI_SHELL_INTERFACE::Guid, &Run.OldShell);
    if (Each.Parameters) {
      Run.Firmware.AttachToImage(EFI_SHELL_PARAMETERS_PROTOCOL::Guid, &Run.Parameters);
    }
    EXPECT_EQ(Run.Start(), EFI_SUCCESS) << Each.Name;
    EXPECT_EQ(gMain.Calls, 1) << Each.Name;
    EXPECT_EQ(gMain.Argc, Each.Argc) << Each.Name;
    EXPECT_EQ(gMain.Argv, Run.Argv) << Each.Name;
    EXPECT_EQ(gST, &Run.Firmware.SystemTable) << Each.Name;
    EXPECT_EQ(gBS, &Run.Firmware.BootServices) << Each.Name;
  }
}

TEST_F(ShellEntryTest, WithNeitherTheProgramNeverRuns) {
  const EFI_STATUS Status = Start();
  EXPECT_TRUE(EFI_ERROR(Status)) << Status;
  EXPECT_EQ(gMain.Calls, 0);
  EXPECT_TRUE(Firmware.Writes().empty());
  ASSERT_EQ(Firmware.OpenedProtocols.size(), 2u);
  EXPECT_TRUE(CompareGuid(*Firmware.OpenedProtocols[0], EFI_SHELL_PARAMETERS_PROTOCOL::Guid));
  EXPECT_TRUE(CompareGuid(*Firmware.OpenedProtocols[1], EFI_SHELL_INTERFACE::Guid));
}

// Through either protocol, and with the bits above 32 set on 64-bit firmware
// (a negative value widens to all ones there).
TEST(ShellEntry, ProgramValueBecomesTheImageStatusUnchanged) {
  for (bool OldShell : {false, true}) {
    for (int Result : {0, 7, -1, INT_MIN}) {
      ShellRun Run;
      if (OldShell) {
        Run.Firmware.AttachToImage(EFI_SHELL_INTERFACE::Guid, &Run.OldShell);
      } else {
        Run.Firmware.AttachToImage(EFI_SHELL_PARAMETERS_PROTOCOL::Guid, &Run.Parameters);
      }
      gMain.Result = Result;
      EXPECT_EQ(Run.Start(), EFI_STATUS(INTN(Result)))
          << (OldShell ? "older shell interface " : "shell parameters ") << Result;
    }
  }
}

// The program reaches the console and the boot services through the tables
// alone: they are the firmware's while it runs.
TEST_F(ShellEntryTest, TheTablesAreRecordedWhileTheProgramRuns) {
  Firmware.AttachToImage(EFI_SHELL_PARAMETERS_PROTOCOL::Guid, &Parameters);
  Start();
  EXPECT_EQ(gMain.ImageHandle, Firmware.ImageHandle);
  EXPECT_EQ(gMain.SystemTable, &Firmware.SystemTable);
  EXPECT_EQ(gMain.BootServices, &Firmware.BootServices);
}

// Every call after the entry goes through the boot services and the console:
// without either, the entry answers EFI_UNSUPPORTED before it makes one.
TEST(ShellEntry, ASystemTableWithoutBootServicesOrAConsoleEndsTheStart) {
  const struct {
    const char *Name;
    bool NoTable;
    bool NoBootServices;
    bool NoConsole;
  } Cases[] = {
      {"no system table", true, false, false},
      {"no boot services", false, true, false},
      {"no console", false, false, true},
      {"neither", false, true, true},
  };
  for (const auto &Case : Cases) {
    ShellRun Run;
    Run.Firmware.AttachToImage(EFI_SHELL_PARAMETERS_PROTOCOL::Guid, &Run.Parameters);
    if (Case.NoBootServices) Run.Firmware.SystemTable.BootServices = nullptr;
    if (Case.NoConsole) Run.Firmware.SystemTable.ConOut = nullptr;
    gST = nullptr;
    gBS = nullptr;
    EXPECT_EQ(_ModuleEntryPoint(Run.Firmware.ImageHandle,
                                Case.NoTable ? nullptr : &Run.Firmware.SystemTable),
              EFI_UNSUPPORTED)
        << Case.Name;
    EXPECT_EQ(gMain.Calls, 0) << Case.Name;
    EXPECT_TRUE(Run.Firmware.OpenedProtocols.empty()) << Case.Name;
    EXPECT_TRUE(Run.Firmware.Writes().empty()) << Case.Name;
  }
}

}  // namespace
