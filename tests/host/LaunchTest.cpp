// How the launchers that stand in for the shell start a child image: the
// shell's protocol on the child's handle while it runs, the handle as it was
// found once it returns, and the child's status unchanged.
#include <gtest/gtest.h>

#include "tests/support/FakeFirmware.h"
#include "uefi-helpers/VolumeFiles.h"

namespace {

struct Launch {
  FakeFirmware Firmware;
  int ChildTag = 0;
  EFI_HANDLE Child = &ChildTag;
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{nullptr, 0, nullptr, nullptr, nullptr};
  bool Started = false;
};

TEST(Launch, TheProtocolIsOnTheChildWhileItRunsAndGoneAfter) {
  // A status whose bits above 32 matter on 64-bit firmware.
  const EFI_STATUS ChildStatus = EfiError(40) | (EFI_STATUS(1) << (sizeof(EFI_STATUS) * 4));
  for (const EFI_GUID *Guid : {&EFI_SHELL_PARAMETERS_PROTOCOL::Guid, &EFI_SHELL_INTERFACE::Guid}) {
    Launch Run;
    bool SeenWhileRunning = false;
    Run.Firmware.OnStartImage = [&](EFI_HANDLE Image) {
      SeenWhileRunning = Image == Run.Child && Run.Firmware.HasProtocol(Run.Child, *Guid);
      return ChildStatus;
    };
    EXPECT_EQ(StartWithProtocol(Run.Child, Guid, &Run.Parameters, &Run.Started), ChildStatus);
    EXPECT_TRUE(Run.Started);
    EXPECT_TRUE(SeenWhileRunning);
    EXPECT_FALSE(Run.Firmware.HasProtocol(Run.Child, *Guid)) << "left on the child's handle";
    EXPECT_TRUE(Run.Firmware.UnloadedImages.empty());
  }
}

TEST(Launch, WithoutAProtocolTheChildStartsOnItsHandleAsItIs) {
  Launch Run;
  EXPECT_EQ(StartWithProtocol(Run.Child, nullptr, &Run.Parameters, &Run.Started), EFI_SUCCESS);
  EXPECT_TRUE(Run.Started);
  EXPECT_EQ(Run.Firmware.StartedImages, std::vector<EFI_HANDLE>{Run.Child});
  EXPECT_FALSE(Run.Firmware.HasProtocol(Run.Child, EFI_SHELL_PARAMETERS_PROTOCOL::Guid));
}

TEST(Launch, AChildThatCannotTakeTheProtocolIsUnloadedUnstarted) {
  Launch Run;
  Run.Firmware.InstallFailure = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(StartWithProtocol(Run.Child, &EFI_SHELL_PARAMETERS_PROTOCOL::Guid, &Run.Parameters,
                              &Run.Started),
            EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(Run.Started);
  EXPECT_TRUE(Run.Firmware.StartedImages.empty());
  EXPECT_EQ(Run.Firmware.UnloadedImages, std::vector<EFI_HANDLE>{Run.Child});
}

}  // namespace
