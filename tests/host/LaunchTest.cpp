// How the images that stand in for the shell load and start a child image:
// the device path they name it by, the protocol on the child's handle while
// it runs, the handle as it was found once it returns, and the child's status
// unchanged.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeFirmware.h"
#include "uefi-helpers/ChildImage.h"

// An image service call as a failure shows it: L(oad), S(tart) or U(nload) and the handle.
static void PrintTo(const FakeFirmware::ImageCall &Call, std::ostream *Out) {
  *Out << Call.Service << "(" << Call.Image << ")";
}

namespace {

// A status whose bits above 32 matter on 64-bit firmware.
const EFI_STATUS kChildStatus = EfiError(40) | (EFI_STATUS(1) << (sizeof(EFI_STATUS) * 4));

struct Launch {
  FakeFirmware Firmware;
  int ChildTag = 0;
  EFI_HANDLE Child = &ChildTag;
  bool Started = false;
};

// Starts Run.Child with Interface on its handle; checks that it is there while
// the child runs and gone after.
template <typename PROTOCOL>
void ExpectOnTheChildWhileItRuns(PROTOCOL *Interface, const char *Name) {
  Launch Run;
  bool SeenWhileRunning = false;
  Run.Firmware.OnStartImage = [&](EFI_HANDLE Image) {
    SeenWhileRunning = Image == Run.Child && Run.Firmware.HasProtocol(Run.Child, PROTOCOL::Guid);
    return kChildStatus;
  };
  EXPECT_EQ(StartChildWith(Run.Child, Interface, &Run.Started), kChildStatus) << Name;
  EXPECT_TRUE(Run.Started) << Name;
  EXPECT_TRUE(SeenWhileRunning) << Name;
  EXPECT_FALSE(Run.Firmware.HasProtocol(Run.Child, PROTOCOL::Guid))
      << Name << " left on the child's handle";
  EXPECT_TRUE(Run.Firmware.UnloadedImages.empty()) << Name;
}

TEST(Launch, TheProtocolIsOnTheChildWhileItRunsAndGoneAfter) {
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{nullptr, 0, nullptr, nullptr, nullptr};
  ExpectOnTheChildWhileItRuns(&Parameters, "shell parameters");
  EFI_SHELL_INTERFACE OldShell{};
  ExpectOnTheChildWhileItRuns(&OldShell, "older shell interface");
}

// What a shell application finds: its argument list in the shell parameters
// protocol on its own handle.
TEST(Launch, AShellApplicationFindsItsArgumentsOnItsHandle) {
  Launch Run;
  char16_t Name[] = u"GlyphDump.efi", Argument[] = u"a b";
  CHAR16 *Argv[] = {Name, Argument, nullptr};
  bool Found = false;
  EFI_SHELL_PARAMETERS_PROTOCOL Seen{};
  Run.Firmware.OnStartImage = [&](EFI_HANDLE Image) {
    EFI_SHELL_PARAMETERS_PROTOCOL *Parameters;
    Found = OpenProtocol(Image, &Parameters) == EFI_SUCCESS;
    if (Found) Seen = *Parameters;
    return kChildStatus;
  };
  EXPECT_EQ(StartShellApplication(Run.Child, Argv, 2, &Run.Started), kChildStatus);
  EXPECT_TRUE(Run.Started);
  ASSERT_TRUE(Found) << "no shell parameters on the child's handle";
  EXPECT_EQ(Seen.Argv, Argv);
  EXPECT_EQ(Seen.Argc, 2u);
  EXPECT_FALSE(Run.Firmware.HasProtocol(Run.Child, EFI_SHELL_PARAMETERS_PROTOCOL::Guid));
}

TEST(Launch, WithoutAProtocolTheChildStartsOnItsHandleAsItIs) {
  Launch Run;
  Run.Firmware.OnStartImage = [](EFI_HANDLE) { return kChildStatus; };
  EXPECT_EQ(StartChild(Run.Child), kChildStatus);
  EXPECT_EQ(Run.Firmware.StartedImages, std::vector<EFI_HANDLE>{Run.Child});
  EXPECT_FALSE(Run.Firmware.HasProtocol(Run.Child, EFI_SHELL_PARAMETERS_PROTOCOL::Guid));
}

TEST(Launch, AChildThatCannotTakeTheProtocolIsUnloadedUnstarted) {
  Launch Run;
  Run.Firmware.InstallFailure = EFI_OUT_OF_RESOURCES;
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{nullptr, 0, nullptr, nullptr, nullptr};
  EXPECT_EQ(StartChildWith(Run.Child, &Parameters, &Run.Started), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(Run.Started);
  EXPECT_TRUE(Run.Firmware.StartedImages.empty());
  EXPECT_EQ(Run.Firmware.UnloadedImages, std::vector<EFI_HANDLE>{Run.Child});
}

// ---------------------------------------------------------------- loading from the own volume

// This image's volume, named by a PCI node (6 bytes) and the end node.
struct OwnVolume {
  explicit OwnVolume(FakeFirmware &Firmware) {
    Self.DeviceHandle = &VolumeTag;
    Firmware.AttachToImage(EFI_LOADED_IMAGE_PROTOCOL::Guid, &Self);
    Firmware.Attach(&VolumeTag, EFI_DEVICE_PATH_PROTOCOL::Guid, Path);
  }
  int VolumeTag = 0;
  EFI_LOADED_IMAGE_PROTOCOL Self{};
  UINT8 Path[10] = {0x01, 0x01, 6, 0, 0x02, 0x1F, 0x7F, 0xFF, 4, 0};
};

// The device path LoadImage must be given for a file named Name on OwnVolume.
std::vector<UINT8> DevicePathOf(const std::u16string &Name) {
  std::vector<UINT8> Bytes = {0x01, 0x01, 6, 0, 0x02, 0x1F};
  const size_t NodeSize = 4 + (Name.size() + 1) * 2;
  Bytes.insert(Bytes.end(), {0x04, 0x04, UINT8(NodeSize & 0xFF), UINT8(NodeSize >> 8)});
  for (char16_t C : Name + u'\0') Bytes.insert(Bytes.end(), {UINT8(C & 0xFF), UINT8(C >> 8)});
  Bytes.insert(Bytes.end(), {0x7F, 0xFF, 4, 0});
  return Bytes;
}

TEST(LoadFromOwnVolume, NamesTheFileFromTheVolumesRootWithOrWithoutItsBackslash) {
  const struct {
    const char16_t *Given;
    std::u16string OnTheVolume;
  } Cases[] = {
      {u"\\GlyphDump.efi", u"\\GlyphDump.efi"},
      {u"GlyphDump.efi", u"\\GlyphDump.efi"},
      {u"ShowArgs.efi", u"\\ShowArgs.efi"},
      {u"EFI\\Tools\\x.efi", u"\\EFI\\Tools\\x.efi"},
  };
  for (const auto &Case : Cases) {
    FakeFirmware Firmware;
    OwnVolume Volume(Firmware);
    EFI_HANDLE Child = nullptr;
    EXPECT_EQ(LoadFromOwnVolume(Case.Given, &Child), EFI_SUCCESS) << Narrow(Case.Given);
    ASSERT_EQ(Firmware.LoadCalls.size(), 1u) << Narrow(Case.Given);
    const FakeFirmware::LoadCall &Call = Firmware.LoadCalls[0];
    EXPECT_EQ(Call.Path, DevicePathOf(Case.OnTheVolume)) << Narrow(Case.Given);
    EXPECT_EQ(Call.BootPolicy, 0) << "loaded as a file, not a boot option";
    EXPECT_EQ(Call.Parent, Firmware.ImageHandle);
    EXPECT_EQ(Child, Firmware.LoadedImages.at(0));
    // The path goes back to the pool once the firmware has read it (the fake
    // aborts on a path read after its free).
    EXPECT_EQ(Firmware.FreedPool.size(), 1u);
  }
}

TEST(LoadFromOwnVolume, SaysWhyNothingWasLoaded) {
  // A file node's length is 16 bits: this name cannot be in a device path.
  const std::u16string Overlong(0x8000, u'x');
  const struct {
    const char *Name;
    const char16_t *File;
    EFI_STATUS Refusal;
    EFI_STATUS Status;
    size_t Loads;
    bool WithVolume;
    bool WithHandle;  // the firmware hands back a handle with its refusal
  } Cases[] = {
      {"no volume to name", u"GlyphDump.efi", EFI_SUCCESS, EFI_NOT_FOUND, 0, false, false},
      {"a name no node holds", Overlong.c_str(), EFI_SUCCESS, EFI_NOT_FOUND, 0, true, false},
      // edk2 refuses an unsigned image with Access Denied and no handle ...
      {"refused by Secure Boot, no handle", u"GlyphDump.efi", EFI_ACCESS_DENIED,
       EFI_ACCESS_DENIED, 1, true, false},
      {"a security violation, no handle", u"GlyphDump.efi", EFI_SECURITY_VIOLATION,
       EFI_SECURITY_VIOLATION, 1, true, false},
      // ... U-Boot with Security Violation and the image loaded all the same.
      {"a security violation with a handle", u"GlyphDump.efi", EFI_SECURITY_VIOLATION,
       EFI_SECURITY_VIOLATION, 1, true, true},
  };
  for (const auto &Case : Cases) {
    FakeFirmware Firmware;
    std::unique_ptr<OwnVolume> Volume;
    if (Case.WithVolume) Volume = std::make_unique<OwnVolume>(Firmware);
    Firmware.LoadFailure = Case.Refusal;
    Firmware.LoadFailureKeepsHandle = Case.WithHandle;
    int Stale = 0;
    EFI_HANDLE Child = &Stale;
    EXPECT_EQ(LoadFromOwnVolume(Case.File, &Child), Case.Status) << Case.Name;
    EXPECT_EQ(Child, nullptr) << Case.Name;
    EXPECT_EQ(Firmware.LoadCalls.size(), Case.Loads) << Case.Name;
    EXPECT_EQ(Firmware.FreedPool.size(), Case.Loads) << Case.Name << ": the path's block";
    // A handle the firmware made for a refused image is unloaded once, and
    // nothing else is.
    std::vector<FakeFirmware::ImageCall> Calls;
    EFI_HANDLE Made = Case.WithHandle ? Firmware.LoadedImages.at(0) : nullptr;
    if (Case.Loads > 0) Calls.push_back({'L', Made});
    if (Case.WithHandle) Calls.push_back({'U', Made});
    EXPECT_EQ(Firmware.ImageCalls, Calls)
        << Case.Name << ": a refused image's handle left loaded, or one unloaded that was not";
  }
}

// Every image that starts a child from its volume (the stand-in, the stick's
// start-up image, the launcher, a driver's load) loads it here: a refusal that
// came with a handle leaves nothing loaded and starts nothing.
TEST(StartDriverFromOwnVolume, ARefusedDriversHandleIsUnloadedUnstarted) {
  FakeFirmware Firmware;
  OwnVolume Volume(Firmware);
  Firmware.LoadFailure = EFI_SECURITY_VIOLATION;
  Firmware.LoadFailureKeepsHandle = true;
  EXPECT_EQ(StartDriverFromOwnVolume(u"FontFault.efi"), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(Firmware.LoadedImages.size(), 1u);
  const std::vector<FakeFirmware::ImageCall> Calls = {{'L', Firmware.LoadedImages[0]},
                                                      {'U', Firmware.LoadedImages[0]}};
  EXPECT_EQ(Firmware.ImageCalls, Calls) << "the refused driver was started or left loaded";
}

TEST(StartDriverFromOwnVolume, StartsWhatItLoadedAndReturnsItsStatus) {
  FakeFirmware Firmware;
  OwnVolume Volume(Firmware);
  Firmware.OnStartImage = [](EFI_HANDLE) { return kChildStatus; };
  EXPECT_EQ(StartDriverFromOwnVolume(u"FontFault.efi"), kChildStatus);
  ASSERT_EQ(Firmware.LoadCalls.size(), 1u);
  EXPECT_EQ(Firmware.LoadCalls[0].Path, DevicePathOf(u"\\FontFault.efi"));
  EXPECT_EQ(Firmware.StartedImages, Firmware.LoadedImages);

  Firmware.LoadFailure = EFI_ACCESS_DENIED;
  EXPECT_EQ(StartDriverFromOwnVolume(u"FontFault.efi"), EFI_ACCESS_DENIED);
  EXPECT_EQ(Firmware.StartedImages.size(), 1u) << "a driver that did not load was started";
}

}  // namespace
