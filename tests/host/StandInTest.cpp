// The runner's stand-in for the UEFI Shell (tools/images/ShellStandIn.cpp),
// booted on the fake firmware with its list on a fake volume: how it reads
// its list's lines and command words, and what it does and says when one of
// the key enrollments does not take. Each boot is one transcript: the console
// and what the stand-in asked of the firmware, in the order it happened.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/FakeFirmware.h"
#include "tests/support/FakeVolume.h"
#include "uefi/BootServices.h"

// The stand-in's image entry.
extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable);

namespace {

// The most the stand-in reads of a file, of a line, and fields of a line.
constexpr size_t kPayloadLimit = size_t(64) * 1024;
constexpr size_t kLineChars = 256;
constexpr size_t kMaxFields = 16;
// What every started image returns: an error whose bits above 32 show.
const EFI_STATUS kChildStatus = EfiError(40);

std::string Text(const CHAR16 *Chars, size_t Length) {
  return Narrow(std::u16string(Chars, Length));
}

// The fake firmware and volume, the variables and reset, and the transcript.
class StandIn {
 public:
  StandIn() : Volume(Firmware) {
    gCurrent = this;
    Firmware.ConOut.OutputString = OutputString;
    mLoadImage = Firmware.BootServices.LoadImage;
    Firmware.BootServices.LoadImage = LoadImage;
    Firmware.OnStartImage = [this](EFI_HANDLE Image) { return Started(Image); };
    Runtime.GetVariable = GetVariable;
    Runtime.SetVariable = SetVariable;
    Runtime.ResetSystem = ResetSystem;
    Firmware.SystemTable.RuntimeServices = &Runtime;
  }
  ~StandIn() { gCurrent = nullptr; }

  // Boots the stand-in with List as its \launch.txt; returns the transcript
  // between the mode line it starts with and the end of its list, which are
  // checked here.
  std::string Boot(const std::string &List) {
    Volume.Files[u"launch.txt"] = List;
    std::string Seen = BootAsItIs();
    const std::string Start = "@@secure-boot 0 setup-mode 1@@\n@@images loaded 1@@\n";
    const std::string End = "@@commands done@@\n<reset>\n";
    const bool Framed = Seen.size() >= Start.size() + End.size() &&
                        Seen.compare(0, Start.size(), Start) == 0 &&
                        Seen.compare(Seen.size() - End.size(), End.size(), End) == 0;
    EXPECT_TRUE(Framed) << "not the mode line, the list, its end and a reset:\n" << Seen;
    if (!Framed) return Seen;
    return Seen.substr(Start.size(), Seen.size() - Start.size() - End.size());
  }
  // The whole transcript of a boot, line ends as LF.
  std::string BootAsItIs() {
    EXPECT_EQ(_ModuleEntryPoint(Firmware.ImageHandle, &Firmware.SystemTable), EFI_SUCCESS);
    std::string Seen;
    for (size_t At = 0; At < mTranscript.size(); ++At) {
      if (mTranscript.compare(At, 2, "\r\n") == 0) continue;  // the LF follows
      Seen += mTranscript[At];
    }
    return Seen;
  }

  FakeFirmware Firmware;
  FakeVolume Volume;
  EFI_RUNTIME_SERVICES Runtime{};
  // SetVariable answers these, by variable name, instead of writing.
  std::map<std::u16string, EFI_STATUS> Refusals;
  struct Write {
    std::u16string Name;
    EFI_GUID Guid;
    UINT32 Attributes;
    std::string Data;
  };
  std::vector<Write> Writes;
  UINT8 SecureBoot = 0;
  UINT8 SetupMode = 1;

 private:
  static StandIn *gCurrent;

  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *Chars) {
    gCurrent->mTranscript += Narrow(Chars);
    return EFI_SUCCESS;
  }

  // "<load \NAME>", the file node's name, then the fake's own LoadImage.
  static EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent,
                                     EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Source, UINTN Size,
                                     EFI_HANDLE *Image) {
    const auto *Node = reinterpret_cast<const UINT8 *>(Path);
    std::string Name;
    while (Node[0] != END_DEVICE_PATH_TYPE) {
      const size_t Length = Node[2] | size_t(Node[3]) << 8;
      if (Node[0] == MEDIA_DEVICE_PATH && Node[1] == MEDIA_FILEPATH_DP) {
        for (size_t At = 4; At + 2 < Length; At += 2) Name += char(Node[At]);
      }
      Node += Length;
    }
    gCurrent->mTranscript += "<load " + Name + ">\n";
    return gCurrent->mLoadImage(BootPolicy, Parent, Path, Source, Size, Image);
  }

  // "<start ARGUMENT|ARGUMENT...>" for a shell application, "<start>" for a driver.
  EFI_STATUS Started(EFI_HANDLE Image) {
    EFI_SHELL_PARAMETERS_PROTOCOL *Parameters;
    std::string Seen = "<start";
    if (OpenProtocol(Image, &Parameters) == EFI_SUCCESS) {
      for (UINTN Index = 0; Index < Parameters->Argc; ++Index) {
        Seen += (Index == 0 ? " " : "|") + Narrow(Parameters->Argv[Index]);
      }
    }
    mTranscript += Seen + ">\n";
    return kChildStatus;
  }

  static EFI_STATUS EFIAPI GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *,
                                       UINTN *Size, VOID *Data) {
    const std::u16string Wanted(Name);
    if (!CompareGuid(*Guid, gEfiGlobalVariableGuid)) return EFI_NOT_FOUND;
    if (Wanted != u"SecureBoot" && Wanted != u"SetupMode") return EFI_NOT_FOUND;
    if (*Size < 1) {
      *Size = 1;
      return EFI_BUFFER_TOO_SMALL;
    }
    *Size = 1;
    *static_cast<UINT8 *>(Data) = Wanted == u"SecureBoot" ? gCurrent->SecureBoot
                                                           : gCurrent->SetupMode;
    return EFI_SUCCESS;
  }

  // "<shell NAME=VALUE>" or "<shell NAME unset>" for a shell variable,
  // "<set NAME>" for any other; a PK that takes ends setup mode.
  static EFI_STATUS EFIAPI SetVariable(const CHAR16 *Name, const EFI_GUID *Guid,
                                       UINT32 Attributes, UINTN Size, const VOID *Data) {
    StandIn *Self = gCurrent;
    const std::u16string Key(Name);
    const auto *Bytes = static_cast<const char *>(Data);
    Self->Writes.push_back(Write{Key, *Guid, Attributes, std::string(Bytes, Bytes + Size)});
    if (CompareGuid(*Guid, gEfiShellVariableGuid)) {
      Self->mTranscript += "<shell " + Narrow(Key) +
                           (Size == 0 ? std::string(" unset")
                                      : "=" + Text(static_cast<const CHAR16 *>(Data),
                                                   Size / sizeof(CHAR16))) +
                           ">\n";
    } else {
      Self->mTranscript += "<set " + Narrow(Key) + ">\n";
    }
    const auto Refused = Self->Refusals.find(Key);
    if (Refused != Self->Refusals.end()) return Refused->second;
    if (Key == u"PK") {
      Self->SecureBoot = 1;
      Self->SetupMode = 0;
    }
    return EFI_SUCCESS;
  }

  static VOID EFIAPI ResetSystem(EFI_RESET_TYPE Type, EFI_STATUS, UINTN, VOID *) {
    gCurrent->mTranscript += Type == EfiResetCold ? "<reset>\n" : "<another reset>\n";
  }

  EFI_IMAGE_LOAD mLoadImage;
  std::string mTranscript;
};
StandIn *StandIn::gCurrent;

const std::string kUnknown = "@@command 1@@\n@@unknown command@@\n";

// echo's line of Count fields, the word first, and what echo writes of its first Written.
std::string EchoFields(size_t Count) {
  std::string Line = "echo";
  for (size_t Field = 1; Field < Count; ++Field) Line += "\t" + std::to_string(Field);
  return Line;
}
std::string EchoedFields(size_t Written) {
  return EchoFields(Written).substr(std::string("echo\t").size()) + "\n";
}

TEST(StandIn, ReadsEachLineAsAWholeCommandWordAndItsTabbedFields) {
  // "echo", a tab, then the rest of a line of kLineChars characters.
  const std::string Longest(kLineChars - 5, 'a');
  const struct {
    const char *Name;
    std::string List;
    std::string Transcript;
  } Cases[] = {
      {"echo", "echo\thello\n", "@@command 1@@\nhello\n"},
      {"echo alone", "echo\n", "@@command 1@@\n\n"},
      {"echo's fields by tabs, % as it stands", "echo\ta b\t50% %d\n",
       "@@command 1@@\na b\t50% %d\n"},
      {"a word that starts like echo", "echoes\thello\n", kUnknown},
      {"a word echo starts like", "ech\thello\n", kUnknown},
      {"a word in capitals", "ECHO\thello\n", kUnknown},
      {"a space for a tab", "echo hello\n", kUnknown},
      {"an empty word", "\techo\thello\n", kUnknown},
      {"run", "run\tShowArgs.efi\ta b\n",
       "@@command 1@@\n<load \\ShowArgs.efi>\n<start ShowArgs.efi|a b>\n"
       "@@status 0x8000000000000028@@\n"},
      {"a word that starts like run", "runx\tShowArgs.efi\n", kUnknown},
      {"run without a name", "run\n", kUnknown},
      {"driver", "driver\tFontFault.efi\n",
       "@@command 1@@\n<load \\FontFault.efi>\n<start>\n@@status 0x8000000000000028@@\n"},
      {"a word that starts like driver", "drivers\tFontFault.efi\n", kUnknown},
      {"driver without a name", "driver\n", kUnknown},
      {"driver with two names", "driver\tA.efi\tB.efi\n", kUnknown},
      {"set", "set\tglyph\ttwo-by-one\n", "@@command 1@@\n<shell glyph=two-by-one>\n"},
      {"a word that starts like set", "sets\tglyph\tx\n", kUnknown},
      {"set without a value", "set\tglyph\n", kUnknown},
      {"set with two values", "set\tglyph\tx\ty\n", kUnknown},
      {"unset", "unset\tglyph\n", "@@command 1@@\n<shell glyph unset>\n"},
      {"unset without a name", "unset\n", kUnknown},
      {"a word that starts like enroll", "enrolls\n", kUnknown},
      {"a word enroll starts like", "enrol\n", kUnknown},
      {"an unknown word, then the list goes on", "bogus\necho\tx\n",
       "@@command 1@@\n@@unknown command@@\n@@command 2@@\nx\n"},
      {"blank lines number nothing", "\n\r\n\necho\tx\n", "@@command 1@@\nx\n"},
      {"CR LF ends, the last line without one", "echo\tone\r\necho\ttwo",
       "@@command 1@@\none\n@@command 2@@\ntwo\n"},
      {"a line of 256 characters is whole", "echo\t" + Longest + "\r\necho\tnext\n",
       "@@command 1@@\n" + Longest + "\n@@command 2@@\nnext\n"},
      {"a line of 257 is cut at 256", "echo\t" + Longest + "b\r\necho\tnext\n",
       "@@command 1@@\n" + Longest + "\n@@command 2@@\nnext\n"},
      {"a line of 16 fields is whole", EchoFields(kMaxFields) + "\n",
       "@@command 1@@\n" + EchoedFields(kMaxFields)},
      {"the 17th field is cut", EchoFields(kMaxFields + 1) + "\n",
       "@@command 1@@\n" + EchoedFields(kMaxFields)},
      {"an empty list", "", ""},
  };
  for (const auto &Case : Cases) {
    StandIn Run;
    EXPECT_EQ(Run.Boot(Case.List), Case.Transcript) << Case.Name;
    if (Case.Transcript == kUnknown) {
      EXPECT_TRUE(Run.Firmware.LoadCalls.empty()) << Case.Name;
      EXPECT_TRUE(Run.Writes.empty()) << Case.Name;
    }
  }
}

TEST(StandIn, SaysWhatBecameOfAnImageThatDidNotRunAndGoesOn) {
  // With no handle (edk2) and with one (U-Boot): after each refusal as many
  // images stand loaded as at the start.
  for (const bool WithHandle : {false, true}) {
    StandIn Run;
    Run.Firmware.LoadFailure = EFI_SECURITY_VIOLATION;
    Run.Firmware.LoadFailureKeepsHandle = WithHandle;
    EXPECT_EQ(Run.Boot("run\tGlyphDump.efi\nrun\tShowArgs.efi\n"),
              "@@command 1@@\n<load \\GlyphDump.efi>\n@@refused [Security Violation]@@\n"
              "@@images loaded 1@@\n"
              "@@command 2@@\n<load \\ShowArgs.efi>\n@@refused [Security Violation]@@\n"
              "@@images loaded 1@@\n")
        << (WithHandle ? "a refused image's handle left loaded" : "no handle");
    EXPECT_TRUE(Run.Firmware.StartedImages.empty());
  }
}

// Without a list, and past its limit, it says why there is none and resets.
TEST(StandIn, RunsAListUpToItsLimitAndSaysWhyThereIsNone) {
  // Blank lines, then a command that ends with the list's last byte.
  const auto List = [](size_t Size) { return std::string(Size - 9, '\n') + "echo\tlast"; };
  const struct {
    const char *Name;
    bool Listed;
    size_t Size;
    std::string Transcript;
  } Cases[] = {
      {"no list", false, 0, "@@no launch list [Not Found]@@\n"},
      {"a list of 64 KiB", true, kPayloadLimit, "@@command 1@@\nlast\n@@commands done@@\n"},
      {"a list a byte longer", true, kPayloadLimit + 1,
       "@@no launch list [Buffer Too Small]@@\n"},
  };
  for (const auto &Case : Cases) {
    StandIn Run;
    if (Case.Listed) Run.Volume.Files[u"launch.txt"] = List(Case.Size);
    EXPECT_EQ(Run.BootAsItIs(), "@@secure-boot 0 setup-mode 1@@\n@@images loaded 1@@\n" +
                                    Case.Transcript + "<reset>\n")
        << Case.Name;
    EXPECT_EQ(Run.Volume.StillOpen(), 0u) << Case.Name;
  }
}

// db, KEK and PK in that order, each from its signed payload; the first that
// does not take ends the enrolling (PK, which ends setup mode, is never
// written over keys that are not all there: the others are Aborted, never
// tried) and the list.
TEST(StandIn, EnrollsUntilTheFirstKeyThatDoesNotTakeAndThenStops) {
  const std::string Enrolled = "<set db>\n@@enrolled 0 [Success]@@\n";
  const std::string KekEnrolled = "<set KEK>\n@@enrolled 1 [Success]@@\n";
  const std::string After = "@@secure-boot 0 setup-mode 1@@\n";
  const struct {
    const char *Name;
    const char16_t *Refused;  // the variable SetVariable refuses
    EFI_STATUS Refusal;
    const char16_t *Missing;  // the payload not on the volume
    size_t PayloadBytes;      // of db's payload
    std::string Transcript;
  } Cases[] = {
      {"all take", nullptr, EFI_SUCCESS, nullptr, 10,
       Enrolled + KekEnrolled +
           "<set PK>\n@@enrolled 2 [Success]@@\n@@secure-boot 1 setup-mode 0@@\n"
           "@@command 2@@\nafter\n"},
      {"db refused", u"db", EFI_SECURITY_VIOLATION, nullptr, 10,
       "<set db>\n@@enrolled 0 [Security Violation]@@\n@@enrolled 1 [Aborted]@@\n"
       "@@enrolled 2 [Aborted]@@\n" + After},
      {"KEK refused", u"KEK", EFI_SECURITY_VIOLATION, nullptr, 10,
       Enrolled + "<set KEK>\n@@enrolled 1 [Security Violation]@@\n@@enrolled 2 [Aborted]@@\n" +
           After},
      {"PK refused", u"PK", EFI_INVALID_PARAMETER, nullptr, 10,
       Enrolled + KekEnrolled + "<set PK>\n@@enrolled 2 [Invalid Parameter]@@\n" + After},
      {"the store is full", u"KEK", EFI_OUT_OF_RESOURCES, nullptr, 10,
       Enrolled + "<set KEK>\n@@enrolled 1 [Out of Resources]@@\n@@enrolled 2 [Aborted]@@\n" +
           After},
      {"no KEK payload", nullptr, EFI_SUCCESS, u"KEK.auth", 10,
       Enrolled + "@@enrolled 1 [Not Found]@@\n@@enrolled 2 [Aborted]@@\n" + After},
      {"db's payload past the limit", nullptr, EFI_SUCCESS, nullptr, kPayloadLimit + 1,
       "@@enrolled 0 [Buffer Too Small]@@\n@@enrolled 1 [Aborted]@@\n"
       "@@enrolled 2 [Aborted]@@\n" + After},
      {"db's payload at the limit", nullptr, EFI_SUCCESS, nullptr, kPayloadLimit,
       Enrolled + KekEnrolled +
           "<set PK>\n@@enrolled 2 [Success]@@\n@@secure-boot 1 setup-mode 0@@\n"
           "@@command 2@@\nafter\n"},
  };
  for (const auto &Case : Cases) {
    StandIn Run;
    Run.Volume.Files[u"db.auth"] = std::string(Case.PayloadBytes, 'd');
    Run.Volume.Files[u"KEK.auth"] = "KEK-payload";
    Run.Volume.Files[u"PK.auth"] = "PK-payload";
    if (Case.Missing != nullptr) Run.Volume.Files.erase(Case.Missing);
    if (Case.Refused != nullptr) Run.Refusals[Case.Refused] = Case.Refusal;
    EXPECT_EQ(Run.Boot("enroll\necho\tafter\n"), "@@command 1@@\n" + Case.Transcript)
        << Case.Name;
  }
}

// Each key as an authenticated write of its payload, byte for byte, to the
// variable and GUID the firmware keeps it under.
TEST(StandIn, EachKeyIsItsPayloadWrittenAsATimeBasedAuthenticatedVariable) {
  StandIn Run;
  Run.Volume.Files[u"db.auth"] = "db-payload";
  Run.Volume.Files[u"KEK.auth"] = std::string("KEK\0payload", 11);
  Run.Volume.Files[u"PK.auth"] = "PK-payload";
  Run.Boot("enroll\n");
  const UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                             EFI_VARIABLE_RUNTIME_ACCESS |
                             EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  const struct {
    const char16_t *Name;
    const EFI_GUID &Guid;
    const char16_t *File;
  } Keys[] = {
      {u"db", gEfiImageSecurityDatabaseGuid, u"db.auth"},
      {u"KEK", gEfiGlobalVariableGuid, u"KEK.auth"},
      {u"PK", gEfiGlobalVariableGuid, u"PK.auth"},
  };
  ASSERT_EQ(Run.Writes.size(), 3u);
  for (size_t Index = 0; Index < 3; ++Index) {
    const StandIn::Write &Written = Run.Writes[Index];
    EXPECT_EQ(Written.Name, Keys[Index].Name) << Index;
    EXPECT_TRUE(CompareGuid(Written.Guid, Keys[Index].Guid)) << Narrow(Written.Name);
    EXPECT_EQ(Written.Attributes, kAttributes) << Narrow(Written.Name);
    EXPECT_EQ(Written.Data, Run.Volume.Files[Keys[Index].File]) << Narrow(Written.Name);
  }
  // Each payload's buffer went back to the pool, and the list's.
  EXPECT_EQ(Run.Firmware.FreedPool.size(), 4u);
  EXPECT_EQ(Run.Volume.StillOpen(), 0u);
}

}  // namespace
