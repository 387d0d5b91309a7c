// The image entry and shell entry: where the argument list comes from, and
// what the image returns when there is none.
#include <gtest/gtest.h>

#include "FakeFirmware.h"
#include "uefi/BootServicesTable.h"
#include "uefi/Libraries.h"
#include "uefi/ProgramStartup.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *);

namespace {

struct MainCall {
  int Calls = 0;
  int Argc = -1;
  CHAR16 **Argv = nullptr;
  STANDARD_STREAMS Streams{};
  int Result = 0;
} gMain;

// Stands in for a program: records how the start-up called it.
int RecordingMain(int Argc, CHAR16 **Argv) {
  ++gMain.Calls;
  gMain.Argc = Argc;
  gMain.Argv = Argv;
  gMain.Streams = gStandardStreams;
  return gMain.Result;
}

}  // namespace

SHELL_APP_MAIN(RecordingMain)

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

// Which protocols the shell attached, and the argument count the program must see.
TEST_F(ShellEntryTest, TakesArgumentsFromTheShellProtocolOnTheHandle) {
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
    gMain = MainCall{};
    FakeFirmware Local;
    if (Each.OldShell) Local.AttachToImage(gEfiShellInterfaceGuid, &OldShell);
    if (Each.Parameters) Local.AttachToImage(gEfiShellParametersProtocolGuid, &Parameters);
    gST = nullptr;  // the image entry records the tables itself
    gBS = nullptr;
    EXPECT_EQ(_ModuleEntryPoint(Local.ImageHandle, &Local.SystemTable), EFI_SUCCESS) << Each.Name;
    EXPECT_EQ(gMain.Calls, 1) << Each.Name;
    EXPECT_EQ(gMain.Argc, Each.Argc) << Each.Name;
    EXPECT_EQ(gMain.Argv, Argv) << Each.Name;
    EXPECT_EQ(gST, &Local.SystemTable) << Each.Name;
    EXPECT_EQ(gBS, &Local.BootServices) << Each.Name;
  }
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

std::vector<int> gLibraryCalls;
template <int Tag>
VOID RecordDestructor(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  gLibraryCalls.push_back(Tag);
}
template <int Tag, EFI_STATUS Result>
EFI_STATUS RecordConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  gLibraryCalls.push_back(Tag);
  return Result;
}

TEST(Libraries, DestructorsRunInReverseOrderAndConstructorsStopAtAFailure) {
  gLibraryCalls.clear();
  const LIBRARY_DESTRUCTOR Destructors[] = {RecordDestructor<1>, nullptr, RecordDestructor<3>};
  RunLibraryDestructors(Destructors, 3, nullptr, nullptr);
  EXPECT_EQ(gLibraryCalls, (std::vector<int>{3, 1}));

  gLibraryCalls.clear();
  const LIBRARY_CONSTRUCTOR Constructors[] = {RecordConstructor<1, EFI_SUCCESS>,
                                              RecordConstructor<2, EFI_NOT_READY>,
                                              RecordConstructor<3, EFI_SUCCESS>};
  EXPECT_EQ(RunLibraryConstructors(Constructors, 3, nullptr, nullptr), EFI_NOT_READY);
  EXPECT_EQ(gLibraryCalls, (std::vector<int>{1, 2}));
}

}  // namespace
