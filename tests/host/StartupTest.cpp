// The stick's start-up image: the console that shows GlyphDump's output and
// keeps a copy, the wait for a key, and how the copy is saved on the volume so
// that a whole report stands whatever fails and wherever power goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "boot/ConsoleTee.h"
#include "boot/KeyWait.h"
#include "boot/ReportFile.h"
#include "tests/support/FakeFirmware.h"
#include "uefi-helpers/TableCrc.h"
#include "uefi/BootServices.h"

namespace {

// ---------------------------------------------------------------- the console tee

TEST(ConsoleTee, ShowsEverythingAndKeepsWhatFits) {
  FakeFirmware Firmware;
  CHAR16 Buffer[8];
  CONSOLE_TEE Tee;
  InitConsoleTee(&Tee, &Firmware.ConOut, Buffer, 8);
  EXPECT_EQ(Tee.Protocol.OutputString(&Tee.Protocol, u"This "), EFI_SUCCESS);
  EXPECT_EQ(Tee.Protocol.OutputString(&Tee.Protocol, u"is"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer, Tee.Length), u"This is");
  EXPECT_FALSE(Tee.Overflowed);

  Tee.Protocol.OutputString(&Tee.Protocol, u" ");
  EXPECT_EQ(std::u16string(Buffer, Tee.Length), u"This is ");
  EXPECT_FALSE(Tee.Overflowed) << "a buffer just full has kept all";

  Tee.Protocol.OutputString(&Tee.Protocol, u"[8]x[19]");
  EXPECT_EQ(Firmware.Console(), u"This is [8]x[19]") << "the screen shows it all";
  EXPECT_EQ(std::u16string(Buffer, Tee.Length), u"This is ");
  EXPECT_TRUE(Tee.Overflowed);
}

// Each member the tee passes on reaches the firmware's console with that
// console as This, its arguments as given, and its answer comes back.
struct ConsoleCall {
  const char *Member = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This = nullptr;
  UINTN A = 0, B = 0;
  const void *P = nullptr, *Q = nullptr;
};
ConsoleCall gCall;
EFI_STATUS Seen(const char *Member, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN A = 0,
                UINTN B = 0, const void *P = nullptr, const void *Q = nullptr) {
  gCall = ConsoleCall{Member, This, A, B, P, Q};
  return EFI_WARN_STALE_DATA;  // an answer no member gives by chance
}

TEST(ConsoleTee, PassesEveryMemberOnToTheFirmwaresConsole) {
  FakeFirmware Firmware;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL &Out = Firmware.ConOut;
  Out.Reset = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Extended) EFIAPI {
    return Seen("Reset", This, Extended);
  };
  Out.OutputString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) EFIAPI {
    return Seen("OutputString", This, 0, 0, String);
  };
  Out.TestString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) EFIAPI {
    return Seen("TestString", This, 0, 0, String);
  };
  Out.QueryMode = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode, UINTN *Columns,
                     UINTN *Rows) EFIAPI { return Seen("QueryMode", This, Mode, 0, Columns, Rows); };
  Out.SetMode = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode) EFIAPI {
    return Seen("SetMode", This, Mode);
  };
  Out.SetAttribute = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) EFIAPI {
    return Seen("SetAttribute", This, Attribute);
  };
  Out.ClearScreen = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) EFIAPI { return Seen("ClearScreen", This); };
  Out.SetCursorPosition = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) EFIAPI {
    return Seen("SetCursorPosition", This, Column, Row);
  };
  Out.EnableCursor = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) EFIAPI {
    return Seen("EnableCursor", This, Visible);
  };
  CHAR16 Buffer[8];
  CONSOLE_TEE Tee;
  InitConsoleTee(&Tee, &Out, Buffer, 8);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *T = &Tee.Protocol;
  const CHAR16 *Text = u"Z";
  UINTN Columns, Rows;
  struct Case {
    const char *Member;
    std::function<EFI_STATUS()> Call;
    ConsoleCall Expected;
  };
  const Case Cases[] = {
      {"Reset", [&] { return T->Reset(T, 1); }, {"Reset", &Out, 1}},
      {"OutputString", [&] { return T->OutputString(T, Text); },
       {"OutputString", &Out, 0, 0, Text}},
      {"TestString", [&] { return T->TestString(T, Text); }, {"TestString", &Out, 0, 0, Text}},
      {"QueryMode", [&] { return T->QueryMode(T, 3, &Columns, &Rows); },
       {"QueryMode", &Out, 3, 0, &Columns, &Rows}},
      {"SetMode", [&] { return T->SetMode(T, 2); }, {"SetMode", &Out, 2}},
      {"SetAttribute", [&] { return T->SetAttribute(T, 0x1F); }, {"SetAttribute", &Out, 0x1F}},
      {"ClearScreen", [&] { return T->ClearScreen(T); }, {"ClearScreen", &Out}},
      {"SetCursorPosition", [&] { return T->SetCursorPosition(T, 5, 9); },
       {"SetCursorPosition", &Out, 5, 9}},
      {"EnableCursor", [&] { return T->EnableCursor(T, 1); }, {"EnableCursor", &Out, 1}},
  };
  for (const Case &Each : Cases) {
    gCall = ConsoleCall{};
    EXPECT_EQ(Each.Call(), EFI_WARN_STALE_DATA) << Each.Member << ": the firmware's answer";
    EXPECT_STREQ(gCall.Member, Each.Expected.Member) << Each.Member;
    EXPECT_EQ(gCall.This, &Out) << Each.Member << ": This is the firmware's console";
    EXPECT_EQ(gCall.A, Each.Expected.A) << Each.Member;
    EXPECT_EQ(gCall.B, Each.Expected.B) << Each.Member;
    EXPECT_EQ(gCall.P, Each.Expected.P) << Each.Member;
    EXPECT_EQ(gCall.Q, Each.Expected.Q) << Each.Member;
  }
  EXPECT_EQ(Tee.Protocol.Mode, Out.Mode) << "the firmware's mode is shown";
  EXPECT_EQ(std::u16string(Buffer, Tee.Length), u"Z") << "what went out is kept";
}

TEST(ConsoleTee, SwappingTheConsoleKeepsTheSystemTablesCrcRight) {
  FakeFirmware Firmware;
  // The table's CRC covers HeaderSize bytes, so the size must take in ConOut for the swap to
  // change the sum at all.
  Firmware.SystemTable.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  CHAR16 Buffer[4];
  CONSOLE_TEE Tee;
  InitConsoleTee(&Tee, &Firmware.ConOut, Buffer, 4);
  // The swap returns the console it replaced, which is what the caller needs to put it back later.
  EXPECT_EQ(SwapConsoleOut(&Tee.Protocol), &Firmware.ConOut);
  EXPECT_EQ(Firmware.SystemTable.ConOut, &Tee.Protocol);
  EXPECT_TRUE(Firmware.TableCrcIsRight(&Firmware.SystemTable.Hdr));
  EXPECT_EQ(SwapConsoleOut(&Firmware.ConOut), &Tee.Protocol);
  EXPECT_TRUE(Firmware.TableCrcIsRight(&Firmware.SystemTable.Hdr));
}

// ---------------------------------------------------------------- the key wait

// A clock that moves only with Stall, and a keyboard that has a key once the
// clock reaches KeyAt, and Pending keys typed before anything asked.
struct ClockAndKeys {
  UINTN Now = 0;  // microseconds
  UINTN KeyAt = ~UINTN(0);
  int Pending = 0;
  int Stalls = 0;
  std::string Calls;  // R for a key read, S for a stall, in order
};
ClockAndKeys gClock;

// The most keys typed ahead that are read and dropped before the wait.
constexpr int kMaxPendingKeys = 64;

TEST(KeyWait, WaitsForAKeyOrItsTimeByTheFirmwaresClock) {
  constexpr UINTN kSecond = UINTN(1000) * 1000;
  struct Case {
    const char *Name;
    UINTN KeyAt;
    UINTN ReturnsAt;  // on the clock, in microseconds
    int Pending;
    bool Keyboard;
  };
  const Case Cases[] = {
      {"no key: the whole time", ~UINTN(0), 60 * kSecond, 0, true},
      {"a key: within a tenth of a second", 7 * kSecond + kSecond / 4,
       7 * kSecond + 3 * kSecond / 10, 0, true},
      {"a key at once", 0, 0, 0, true},
      {"keys typed before the prompt do not count", ~UINTN(0), 60 * kSecond, 3, true},
      {"nor do 64 of them", ~UINTN(0), 60 * kSecond, kMaxPendingKeys, true},
      {"a 65th is a key pressed", ~UINTN(0), 0, kMaxPendingKeys + 1, true},
      {"no keyboard: at once", 0, 0, 0, false},
  };
  for (const Case &Each : Cases) {
    FakeFirmware Firmware;
    gClock = ClockAndKeys{0, Each.KeyAt, Each.Pending, 0, ""};
    Firmware.BootServices.Stall = [](UINTN Microseconds) EFIAPI {
      gClock.Now += Microseconds;
      gClock.Calls += 'S';
      ++gClock.Stalls;
      return EFI_SUCCESS;
    };
    Firmware.ConIn.ReadKeyStroke = [](EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *Key) EFIAPI {
      gClock.Calls += 'R';
      if (gClock.Pending > 0) {
        --gClock.Pending;
      } else if (gClock.Now < gClock.KeyAt) {
        return EFI_NOT_READY;
      }
      *Key = EFI_INPUT_KEY{0, u' '};
      return EFI_SUCCESS;
    };
    if (!Each.Keyboard) Firmware.SystemTable.ConIn = nullptr;
    WaitForKey(60);
    EXPECT_EQ(gClock.Now, Each.ReturnsAt) << Each.Name;
    EXPECT_EQ(Narrow(Firmware.Console()),
              "GlyphDump: press a key to return to the firmware (it returns by itself in 60 s)\r\n")
        << Each.Name;
    if (Each.Keyboard) {
      // The keys typed ahead are read before the clock starts, then one read per step.
      const std::string Ahead(size_t(std::min(Each.Pending, kMaxPendingKeys)) + 1, 'R');
      EXPECT_EQ(gClock.Calls.substr(0, Ahead.size()), Ahead) << Each.Name;
      EXPECT_EQ(gClock.Calls.find("SS"), std::string::npos) << Each.Name << ": a read each step";
    }
  }
}

TEST(KeyWait, AKeyboardThatAlwaysHasAKeyDoesNotHoldTheBoot) {
  FakeFirmware Firmware;
  gClock = ClockAndKeys{0, 0, 0, 0, ""};
  Firmware.BootServices.Stall = [](UINTN Microseconds) EFIAPI {
    gClock.Now += Microseconds;
    return EFI_SUCCESS;
  };
  Firmware.ConIn.ReadKeyStroke = [](EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *Key) EFIAPI {
    gClock.Calls += 'R';
    *Key = EFI_INPUT_KEY{0, u'x'};
    return EFI_SUCCESS;
  };
  WaitForKey(60);
  EXPECT_EQ(gClock.Now, 0u);
  EXPECT_LE(gClock.Calls.size(), 65u) << "a bounded number of keys read ahead";
}

// ---------------------------------------------------------------- the report file

// A root folder of files in memory that answers as a real volume can: a
// refusal for any call on any name, a short write, Delete's "file stayed"
// warning, reads in small pieces, power that goes after so many changes. It
// keeps each call it was given, in order, and calls Changed after each change.
// (tests/support/FakeVolume is the read-only volume an image was loaded from.)
struct FakeWritableVolume {
  struct FILE : EFI_FILE_PROTOCOL {
    FakeWritableVolume *Volume;
    std::u16string Name;
    size_t Position = 0;
  };
  struct Answer {
    std::string Call;  // "open", "create", "write", "flush", "delete", "read"
    std::u16string Name;
    EFI_STATUS Status;
    size_t Written = SIZE_MAX;  // for a write: bytes put down, all when SIZE_MAX
  };
  using FILES = std::map<std::u16string, std::string>;

  FILES Files;
  std::vector<std::string> Calls;
  std::vector<Answer> Answers;          // each answers its call once
  EFI_STATUS ReadOnly = EFI_SUCCESS;    // what opening for writing answers, when set
  size_t ChangesLeft = SIZE_MAX;        // then the power goes: nothing more changes
  std::function<void(const FILES &)> Changed;
  EFI_FILE_PROTOCOL Root{};
  std::vector<std::unique_ptr<FILE>> Handles;

  static FakeWritableVolume *Current;
  FakeWritableVolume() {
    Current = this;
    Root.Open = OpenFile;
    Root.Flush = [](EFI_FILE_PROTOCOL *) EFIAPI {
      Current->Calls.push_back("flush folder");
      return EFI_SUCCESS;
    };
  }
  ~FakeWritableVolume() { Current = nullptr; }

  static FILE *Of(EFI_FILE_PROTOCOL *This) { return static_cast<FILE *>(This); }
  bool PowerGone() const { return ChangesLeft == 0; }
  // The answer set for Call on Name, taken; EFI_SUCCESS when none.
  EFI_STATUS Take(const std::string &Call, const std::u16string &Name, size_t *Written = nullptr) {
    Calls.push_back(Call + " " + Narrow(Name));
    if (PowerGone()) return EFI_DEVICE_ERROR;
    for (auto Each = Answers.begin(); Each != Answers.end(); ++Each) {
      if (Each->Call == Call && Each->Name == Name) {
        const EFI_STATUS Status = Each->Status;
        if (Written != nullptr) *Written = Each->Written;
        Answers.erase(Each);
        return Status;
      }
    }
    return EFI_SUCCESS;
  }
  void Change() {
    if (ChangesLeft != SIZE_MAX) --ChangesLeft;
    if (Changed) Changed(Files);
  }

  static EFI_STATUS EFIAPI OpenFile(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **New,
                                    const CHAR16 *Path, UINT64 Mode, UINT64) {
    FakeWritableVolume *Self = Current;
    const std::u16string Name(Path[0] == u'\\' ? Path + 1 : Path);
    const bool Exists = Self->Files.count(Name) != 0;
    const bool Create = (Mode & EFI_FILE_MODE_CREATE) != 0;
    EFI_STATUS Status = Self->Take(Create && !Exists ? "create" : "open", Name);
    if (Status != EFI_SUCCESS) return Status;
    if (Self->ReadOnly != EFI_SUCCESS && (Mode & EFI_FILE_MODE_WRITE) != 0) return Self->ReadOnly;
    if (!Exists && !Create) return EFI_NOT_FOUND;
    auto File = std::make_unique<FILE>();
    *static_cast<EFI_FILE_PROTOCOL *>(File.get()) = EFI_FILE_PROTOCOL{
        0, nullptr, Close, Delete, Read, Write, nullptr, nullptr, nullptr, nullptr, Flush};
    File->Volume = Self;
    File->Name = Name;
    *New = File.get();
    Self->Handles.push_back(std::move(File));
    if (!Exists) {
      Self->Files[Name] = "";
      Self->Change();
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
    Of(This)->Volume->Calls.push_back("close " + Narrow(Of(This)->Name));
    Of(This)->Name.clear();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL *This) {
    FakeWritableVolume *Self = Of(This)->Volume;
    const EFI_STATUS Status = Self->Take("delete", Of(This)->Name);
    if (Status == EFI_SUCCESS) {
      Self->Files.erase(Of(This)->Name);
      Self->Change();
    }
    Of(This)->Name.clear();  // closed, whatever it answered
    return Status;
  }
  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *This, UINTN *Size, const VOID *Data) {
    FakeWritableVolume *Self = Of(This)->Volume;
    size_t Written = SIZE_MAX;
    const EFI_STATUS Status = Self->Take("write", Of(This)->Name, &Written);
    Written = std::min<size_t>(Written, *Size);
    if (Status != EFI_SUCCESS && Status != EFI_VOLUME_FULL) return Status;
    if (Status == EFI_VOLUME_FULL && Written == *Size) Written = 0;
    std::string &Content = Self->Files[Of(This)->Name];
    Content.resize(std::max(Content.size(), Of(This)->Position + Written));
    Content.replace(Of(This)->Position, Written, static_cast<const char *>(Data), Written);
    Of(This)->Position += Written;
    *Size = Written;
    if (Written != 0) Self->Change();
    return Status;
  }
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
    FakeWritableVolume *Self = Of(This)->Volume;
    const EFI_STATUS Status = Self->Take("read", Of(This)->Name);
    if (Status != EFI_SUCCESS) return Status;
    const std::string &Content = Self->Files[Of(This)->Name];
    // At most 7 bytes a call: a reader must read on until the end.
    const size_t Count = std::min<size_t>({*Size, 7, Content.size() - Of(This)->Position});
    std::memcpy(Buffer, Content.data() + Of(This)->Position, Count);
    Of(This)->Position += Count;
    *Size = Count;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *This) {
    return Of(This)->Volume->Take("flush", Of(This)->Name);
  }
};
FakeWritableVolume *FakeWritableVolume::Current;

// What the shell writes for a redirection: a byte-order mark, then UCS-2.
std::string Ucs2File(const std::u16string &Text) {
  std::string Bytes = "\xFF\xFE";
  // Low byte first, matching the mark FF FE: the letter T, 0x0054, becomes 54 00.
  for (char16_t C : Text) Bytes += {char(C & 0xFF), char(C >> 8)};
  return Bytes;
}

const std::u16string kReport = u"This is [2]x[1]\r\n00AB   1000   FF01\r\n *\r\n";
const std::u16string REPORT = u"glyphdump-report.txt", SPARE = u"glyphdump-report.new",
                     MARK = u"USE-NEW";
constexpr UINTN kMaxChars = 64;
const REPORT_FILES kFiles = {u"\\glyphdump-report.txt", u"\\glyphdump-report.new",
                             u"\\USE-NEW", kMaxChars};
using FILES = FakeWritableVolume::FILES;

// What a boot of the start-up image does with the volume: it finishes what an
// earlier one left, then saves its own report.
EFI_STATUS Boot(FakeWritableVolume &Volume, const std::u16string &Text = kReport) {
  bool Marked = false;
  RecoverReport(&Volume.Root, kFiles, &Marked);
  return SaveReport(&Volume.Root, kFiles, Text.data(), Text.size());
}

// The copy the README names: the spare while the mark stands, else the report.
const std::string *Standing(const FILES &Files) {
  const auto Copy = Files.find(Files.count(MARK) != 0 ? SPARE : REPORT);
  return Copy == Files.end() ? nullptr : &Copy->second;
}

TEST(ReportFile, SavesStepByStepSoThatAWholeCopyAlwaysStands) {
  FakeFirmware Firmware;
  FakeWritableVolume Volume;
  Volume.Files[REPORT] = Ucs2File(u"old");
  EXPECT_EQ(Boot(Volume), EFI_SUCCESS);
  EXPECT_EQ(Volume.Files, (FILES{{REPORT, Ucs2File(kReport)}}));
  const std::vector<std::string> Expected = {
      // what an earlier boot left: no mark, so a spare would be half written
      "open USE-NEW", "open glyphdump-report.new",
      // the same once more, as the save begins
      "open USE-NEW", "open glyphdump-report.new",
      // the spare, whole on the volume
      "open glyphdump-report.new", "create glyphdump-report.new", "write glyphdump-report.new",
      "write glyphdump-report.new", "flush glyphdump-report.new", "close glyphdump-report.new",
      // the mark: from here on the spare is the whole copy
      "create USE-NEW", "flush USE-NEW", "close USE-NEW",
      // the report written again under its name, whole
      "open glyphdump-report.txt", "delete glyphdump-report.txt", "flush folder",
      "create glyphdump-report.txt", "write glyphdump-report.txt", "write glyphdump-report.txt",
      "flush glyphdump-report.txt", "close glyphdump-report.txt",
      // the mark goes, then the spare
      "open USE-NEW", "delete USE-NEW", "flush folder",
      "open glyphdump-report.new", "delete glyphdump-report.new", "flush folder"};
  EXPECT_EQ(Volume.Calls, Expected);
}

TEST(ReportFile, TheSavedFileIsTheReportTheConsoleShowedByteForByte) {
  FakeFirmware Firmware;
  FakeWritableVolume Volume;
  CHAR16 Buffer[256];
  CONSOLE_TEE Tee;
  InitConsoleTee(&Tee, &Firmware.ConOut, Buffer, 256);
  for (const CHAR16 *Piece : {u"This is [2]x[1]\r\n", u"00AB   1000   FF01\r\n", u" *\r\n",
                              u"a line of no report\r\n", u"\u00e9\u4e2d%\r\n"}) {
    Tee.Protocol.OutputString(&Tee.Protocol, Piece);
  }
  ASSERT_FALSE(Tee.Overflowed);
  EXPECT_EQ(SaveReport(&Volume.Root, kFiles, Tee.Text, Tee.Length), EFI_SUCCESS);
  EXPECT_EQ(Volume.Files[REPORT], Ucs2File(Firmware.Console()));
}

// Power going after each change of a boot, and the next boot from what it
// left, and the next: a whole copy stands at every change, and a boot that
// runs to its end leaves its report alone under its name.
TEST(ReportFile, EveryCutOfEveryBootLeavesAWholeCopy) {
  FakeFirmware Firmware;
  const std::u16string Texts[] = {u"first report\r\n", u"second, longer report\r\n",
                                  u"third\r\n"};
  size_t Cuts = 0;
  // Boots Depth from Start (whose whole copies so far are Whole), each cut
  // after each of its changes and the cut ones booted again.
  std::function<void(const FILES &, std::vector<std::string>, size_t)> Explore =
      [&](const FILES &Start, std::vector<std::string> Whole, size_t Depth) {
        const std::string New = Ucs2File(Texts[Depth]);
        Whole.push_back(New);
        const bool Required = Standing(Start) != nullptr;
        for (size_t Cut = 0;; ++Cut) {
          FakeWritableVolume Volume;
          Volume.Files = Start;
          Volume.ChangesLeft = Cut;
          std::string Fault;
          Volume.Changed = [&](const FILES &Now) {
            const std::string *Copy = Standing(Now);
            const bool IsWhole =
                Copy != nullptr && std::find(Whole.begin(), Whole.end(), *Copy) != Whole.end();
            if (Required && !IsWhole && Fault.empty()) {
              Fault = "no whole copy after change " + std::to_string(Volume.Calls.size()) +
                      ": " + Volume.Calls.back();
            }
          };
          const EFI_STATUS Status = Boot(Volume, Texts[Depth]);
          EXPECT_EQ(Fault, "") << "boot " << Depth << ", cut after " << Cut << " changes";
          if (!Volume.PowerGone()) {
            EXPECT_EQ(Status, EFI_SUCCESS);
            EXPECT_EQ(Volume.Files, (FILES{{REPORT, New}})) << "boot " << Depth << " uncut";
            break;
          }
          ++Cuts;
          if (Depth + 1 < std::size(Texts)) Explore(Volume.Files, Whole, Depth + 1);
        }
      };
  Explore(FILES{}, {}, 0);
  Explore(FILES{{REPORT, Ucs2File(u"old")}}, {Ucs2File(u"old")}, 0);
  EXPECT_GT(Cuts, 100u);
}

// States an earlier boot can leave (or a hand can), and what the next boot's
// recovery makes of them.
TEST(ReportFile, RecoveryPutsAWholeSpareBackUnderTheReportsName) {
  FakeFirmware Firmware;
  const std::string Old = Ucs2File(u"old"), New = Ucs2File(u"new report");
  struct Case {
    const char *Name;
    FILES Start;
    EFI_STATUS Status;
    bool Marked;
    FILES End;
  };
  const Case Cases[] = {
      {"nothing there", {}, EFI_SUCCESS, false, {}},
      {"a report alone", {{REPORT, Old}}, EFI_SUCCESS, false, {{REPORT, Old}}},
      {"a half-written spare goes",
       {{REPORT, Old}, {SPARE, New.substr(0, 5)}}, EFI_SUCCESS, false, {{REPORT, Old}}},
      {"a marked spare replaces a half-written report",
       {{REPORT, Old.substr(0, 3)}, {SPARE, New}, {MARK, ""}}, EFI_SUCCESS, true,
       {{REPORT, New}}},
      {"a marked spare and no report", {{SPARE, New}, {MARK, ""}}, EFI_SUCCESS, true,
       {{REPORT, New}}},
      {"a marked spare and its report already whole",
       {{REPORT, New}, {SPARE, New}, {MARK, ""}}, EFI_SUCCESS, true, {{REPORT, New}}},
      {"a mark alone: the report is all there is", {{REPORT, Old}, {MARK, ""}}, EFI_SUCCESS,
       true, {{REPORT, Old}}},
      {"a marked spare without its byte-order mark is left as it is",
       {{REPORT, Old}, {SPARE, "ab"}, {MARK, ""}}, EFI_VOLUME_CORRUPTED, true,
       {{REPORT, Old}, {SPARE, "ab"}, {MARK, ""}}},
      {"a marked empty spare is left as it is", {{REPORT, Old}, {SPARE, ""}, {MARK, ""}},
       EFI_VOLUME_CORRUPTED, true, {{REPORT, Old}, {SPARE, ""}, {MARK, ""}}},
      {"a marked spare of its byte-order mark alone is an empty report",
       {{REPORT, Old}, {SPARE, Ucs2File(u"")}, {MARK, ""}}, EFI_SUCCESS, true,
       {{REPORT, Ucs2File(u"")}}},
      {"a marked spare of an odd size is left as it is",
       {{SPARE, New + "x"}, {MARK, ""}}, EFI_VOLUME_CORRUPTED, true,
       {{SPARE, New + "x"}, {MARK, ""}}},
      {"a marked spare longer than any report is left as it is",
       {{SPARE, Ucs2File(std::u16string(kMaxChars + 1, u'x'))}, {MARK, ""}},
       EFI_BUFFER_TOO_SMALL, true,
       {{SPARE, Ucs2File(std::u16string(kMaxChars + 1, u'x'))}, {MARK, ""}}},
      {"the longest report", {{SPARE, Ucs2File(std::u16string(kMaxChars, u'x'))}, {MARK, ""}},
       EFI_SUCCESS, true, {{REPORT, Ucs2File(std::u16string(kMaxChars, u'x'))}}},
  };
  for (const Case &Each : Cases) {
    FakeWritableVolume Volume;
    Volume.Files = Each.Start;
    bool Marked = !Each.Marked;
    EXPECT_EQ(RecoverReport(&Volume.Root, kFiles, &Marked), Each.Status) << Each.Name;
    EXPECT_EQ(Marked, Each.Marked) << Each.Name;
    EXPECT_EQ(Volume.Files, Each.End) << Each.Name;
  }
}

// Each way a volume says no: the status it gave comes back, and a whole copy
// stands under the name the README gives, the old report or the new one.
TEST(ReportFile, AVolumeThatSaysNoKeepsAWholeCopy) {
  FakeFirmware Firmware;
  const std::string Old = Ucs2File(u"old report"), New = Ucs2File(kReport);
  using ANSWER = FakeWritableVolume::Answer;
  struct Case {
    const char *Name;
    EFI_STATUS ReadOnly;
    std::vector<ANSWER> Answers;
    EFI_STATUS Status;
    const std::string &Stands;
  };
  const Case Cases[] = {
      {"read-only, as edk2 says it", EFI_WRITE_PROTECTED, {}, EFI_WRITE_PROTECTED, Old},
      {"read-only, as U-Boot says it", EFI_SUCCESS,
       {{"create", SPARE, EFI_NOT_FOUND}}, EFI_NOT_FOUND, Old},
      {"full at once", EFI_SUCCESS, {{"write", SPARE, EFI_VOLUME_FULL, 0}}, EFI_VOLUME_FULL, Old},
      {"a short write of the spare", EFI_SUCCESS,
       {{"write", SPARE, EFI_SUCCESS, 1}}, EFI_VOLUME_FULL, Old},
      {"a short write of the text", EFI_SUCCESS,
       {{"write", SPARE, EFI_SUCCESS}, {"write", SPARE, EFI_SUCCESS, 9}}, EFI_VOLUME_FULL, Old},
      {"the spare's flush fails", EFI_SUCCESS,
       {{"flush", SPARE, EFI_DEVICE_ERROR}}, EFI_DEVICE_ERROR, Old},
      {"the mark refused", EFI_SUCCESS, {{"create", MARK, EFI_ACCESS_DENIED}}, EFI_ACCESS_DENIED,
       Old},
      {"the mark's flush fails", EFI_SUCCESS, {{"flush", MARK, EFI_DEVICE_ERROR}},
       EFI_DEVICE_ERROR, New},
      {"the old report stays when deleted", EFI_SUCCESS,
       {{"delete", REPORT, EFI_WARN_DELETE_FAILURE}}, EFI_WARN_DELETE_FAILURE, New},
      {"a short write of the report", EFI_SUCCESS,
       {{"write", REPORT, EFI_SUCCESS}, {"write", REPORT, EFI_SUCCESS, 3}}, EFI_VOLUME_FULL, New},
      {"the report's flush fails", EFI_SUCCESS, {{"flush", REPORT, EFI_DEVICE_ERROR}},
       EFI_DEVICE_ERROR, New},
      {"the mark stays when deleted", EFI_SUCCESS, {{"delete", MARK, EFI_WARN_DELETE_FAILURE}},
       EFI_WARN_DELETE_FAILURE, New},
      // Once the mark is gone the report stands whole: a spare left over is no failure.
      {"the spare stays when deleted", EFI_SUCCESS,
       {{"delete", SPARE, EFI_WARN_DELETE_FAILURE}}, EFI_SUCCESS, New},
  };
  for (const Case &Each : Cases) {
    FakeWritableVolume Volume;
    Volume.Files[REPORT] = Old;
    Volume.ReadOnly = Each.ReadOnly;
    Volume.Answers = Each.Answers;
    EXPECT_EQ(SaveReport(&Volume.Root, kFiles, kReport.data(), kReport.size()), Each.Status)
        << Each.Name;
    EXPECT_TRUE(Volume.Answers.empty()) << Each.Name << ": every answer was asked for";
    ASSERT_NE(Standing(Volume.Files), nullptr) << Each.Name;
    EXPECT_EQ(*Standing(Volume.Files), Each.Stands) << Each.Name;
    // A file left half written is never the standing copy, and is gone where it can go.
    for (const auto &[Name, Content] : Volume.Files) {
      if (Name != MARK && Content != Old && Content != New) {
        ADD_FAILURE() << Each.Name << ": " << Narrow(Name) << " left half written";
      }
    }
    // The next boot, on a volume that says yes again, ends with the new report alone.
    Volume.ReadOnly = EFI_SUCCESS;
    EXPECT_EQ(Boot(Volume), EFI_SUCCESS) << Each.Name;
    EXPECT_EQ(Volume.Files, (FILES{{REPORT, New}})) << Each.Name;
  }
}

}  // namespace

// ---------------------------------------------------------------- the start-up image

// The stick's start-up image itself (boot/StartGlyphDump.cpp), booted whole on
// the fake firmware: what it shows, what it starts, and what it leaves on its
// volume when GlyphDump cannot be loaded or started, or prints more than the
// copy holds.
extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable);

namespace {

const std::u16string kArchImage = u"\\GlyphDump" EFI_BOOT_NAME u".efi",
                     kPlainImage = u"\\GlyphDump.efi";
// The start-up image's buffer for the copy, in characters.
constexpr size_t kCopyChars = size_t(256) * 1024;

// What the firmware does besides answering the loads.
enum class TROUBLE { None, ParametersRefused, NoPoolForTheCopy, ReadOnlyVolume };

// The firmware a stick boots on: its own volume (the saving volume, named by a
// device path of its end node alone), LoadImage answering by the file's name,
// and GlyphDump as what it prints and returns. No keyboard: the key wait ends
// at once.
class StickBoot {
 public:
  // A load that is asked for, in order, and what the firmware answers.
  struct LOAD {
    std::u16string Name;
    EFI_STATUS Status;
    bool KeepsHandle;  // the refusal comes with a handle, as U-Boot gives one
  };

  StickBoot(std::vector<LOAD> Loads, TROUBLE Trouble) : mLoads(std::move(Loads)) {
    gBoot = this;
    Firmware.SystemTable.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
    Firmware.SystemTable.ConIn = nullptr;
    UpdateTableCrc(&Firmware.SystemTable.Hdr);
    mLoaded.DeviceHandle = &mDevice;
    mFileSystem.OpenVolume = [](EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **Root)
                                 EFIAPI {
                                   *Root = &gBoot->Volume.Root;
                                   return EFI_SUCCESS;
                                 };
    Volume.Root.Close = [](EFI_FILE_PROTOCOL *) EFIAPI {
      gBoot->Volume.Calls.push_back("close folder");
      return EFI_SUCCESS;
    };
    Firmware.AttachToImage(EFI_LOADED_IMAGE_PROTOCOL::Guid, &mLoaded);
    Firmware.Attach(&mDevice, EFI_DEVICE_PATH_PROTOCOL::Guid, mDevicePath);
    Firmware.Attach(&mDevice, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::Guid, &mFileSystem);
    mLoadImage = Firmware.BootServices.LoadImage;
    Firmware.BootServices.LoadImage = LoadImage;
    mAllocatePool = Firmware.BootServices.AllocatePool;
    Firmware.BootServices.AllocatePool = AllocatePool;
    mNoPool = Trouble == TROUBLE::NoPoolForTheCopy;
    if (Trouble == TROUBLE::ParametersRefused) Firmware.InstallFailure = EFI_OUT_OF_RESOURCES;
    if (Trouble == TROUBLE::ReadOnlyVolume) Volume.ReadOnly = EFI_WRITE_PROTECTED;
    Firmware.OnStartImage = [this](EFI_HANDLE Image) {
      EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = nullptr;
      if (OpenProtocol(Image, &Parameters) == EFI_SUCCESS && Parameters->Argc == 1) {
        Arguments = Narrow(Parameters->Argv[0]);
      }
      gST->ConOut->OutputString(gST->ConOut, reinterpret_cast<const CHAR16 *>(Output.c_str()));
      return Returns;
    };
  }
  ~StickBoot() { gBoot = nullptr; }

  EFI_STATUS Boot() { return _ModuleEntryPoint(Firmware.ImageHandle, &Firmware.SystemTable); }

  // The image calls in order: L(oad), S(tart), U(nload); a start or unload
  // of any handle but the one loaded last shows as X.
  std::string ImageCalls() const {
    std::string Calls;
    EFI_HANDLE Loaded = nullptr;
    for (const FakeFirmware::ImageCall &Each : Firmware.ImageCalls) {
      if (Each.Service == 'L') Loaded = Each.Image;
      Calls += Each.Service != 'L' && Each.Image != Loaded ? 'X' : Each.Service;
    }
    return Calls;
  }
  // Blocks of the pool not given back, the device paths' and the copy's among them.
  size_t PoolKept() const {
    size_t Kept = 0;
    for (VOID *Block : mPool) {
      Kept += std::count(Firmware.FreedPool.begin(), Firmware.FreedPool.end(), Block) ? 0 : 1;
    }
    return Kept;
  }

  FakeFirmware Firmware;
  FakeWritableVolume Volume;
  std::u16string Output;           // what GlyphDump prints
  EFI_STATUS Returns = EFI_SUCCESS;
  std::string Arguments;           // its argument list as it found it
  std::vector<std::string> Asked;  // the names LoadImage was asked for, in order

 private:
  static EFI_STATUS EFIAPI LoadImage(BOOLEAN Policy, EFI_HANDLE Parent,
                                     EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Source, UINTN Size,
                                     EFI_HANDLE *Image) {
    StickBoot *Self = gBoot;
    // A file path node alone, then the end node: its name as far as its NUL.
    const auto *Node = reinterpret_cast<const UINT8 *>(Path);
    std::u16string Name;
    for (size_t At = 4; Node[At] != 0 || Node[At + 1] != 0; At += 2) {
      Name += char16_t(Node[At] | Node[At + 1] << 8);
    }
    const size_t Index = Self->Asked.size();
    Self->Asked.push_back(Narrow(Name));
    const bool Planned = Index < Self->mLoads.size() && Self->mLoads[Index].Name == Name;
    Self->Firmware.LoadFailure = Planned ? Self->mLoads[Index].Status : EFI_NOT_FOUND;
    Self->Firmware.LoadFailureKeepsHandle = Planned && Self->mLoads[Index].KeepsHandle;
    return Self->mLoadImage(Policy, Parent, Path, Source, Size, Image);
  }
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
    StickBoot *Self = gBoot;
    if (Self->mNoPool && Size == kCopyChars * sizeof(CHAR16)) return EFI_OUT_OF_RESOURCES;
    const EFI_STATUS Status = Self->mAllocatePool(Type, Size, Buffer);
    Self->mPool.push_back(*Buffer);
    return Status;
  }

  static StickBoot *gBoot;
  std::vector<LOAD> mLoads;
  bool mNoPool = false;
  int mDevice = 0;
  EFI_LOADED_IMAGE_PROTOCOL mLoaded{};
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL mFileSystem{};
  UINT8 mDevicePath[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  EFI_IMAGE_LOAD mLoadImage = nullptr;
  EFI_ALLOCATE_POOL mAllocatePool = nullptr;
  std::vector<VOID *> mPool;
};
StickBoot *StickBoot::gBoot;

// Each way GlyphDump can fail to run, or run past what the copy holds: the
// start-up image says so in its own line, saves nothing, leaves the last
// report as it was (after finishing a save an earlier boot left), gives back
// what it took and returns to the firmware.
TEST(StartGlyphDump, WhatItShowsAndLeavesWhenGlyphDumpCannotRunOrOverflowsTheCopy) {
  const std::string Arch = Narrow(kArchImage), Plain = Narrow(kPlainImage);
  const std::u16string Old = u"the last boot's report\r\n", Spare = u"an interrupted save\r\n";
  const std::u16string Report = kReport, Full(kCopyChars, u'x'), Over(kCopyChars + 1, u'x');
  const std::string Running = "GlyphDump: running " + Arch + "\r\n<output>",
                    Saved = "GlyphDump: the report is saved as \\glyphdump-report.txt on this "
                            "volume\r\n";
  const FILES Last = {{REPORT, Ucs2File(Old)}};
  const FILES Interrupted = {{REPORT, Ucs2File(u"the last")}, {SPARE, Ucs2File(Spare)},
                             {MARK, ""}};
  using LOADS = std::vector<StickBoot::LOAD>;
  const LOADS ArchRuns = {{kArchImage, EFI_SUCCESS, false}};
  struct Case {
    const char *Name;
    FILES Start;
    LOADS Loads;
    TROUBLE Trouble;
    const std::u16string &Output;
    EFI_STATUS Returns;
    std::string Screen;  // "<output>" for GlyphDump's, the key's prompt left out
    std::string Images;
    FILES End;
  };
  const Case Cases[] = {
      {"it runs and the report is saved", Last, ArchRuns, TROUBLE::None, Report, EFI_SUCCESS,
       Running + "GlyphDump: " + Arch + " returned Success\r\n" + Saved, "LS",
       {{REPORT, Ucs2File(Report)}}},
      {"GlyphDump's own error is a report too", Last, ArchRuns, TROUBLE::None, Report,
       EFI_NOT_FOUND, Running + "GlyphDump: " + Arch + " returned Not Found\r\n" + Saved, "LS",
       {{REPORT, Ucs2File(Report)}}},
      {"a report that fills the copy exactly is saved whole", Last, ArchRuns, TROUBLE::None,
       Full, EFI_SUCCESS, Running + "GlyphDump: " + Arch + " returned Success\r\n" + Saved, "LS",
       {{REPORT, Ucs2File(Full)}}},
      {"a report one character longer is shown and not saved", Last, ArchRuns, TROUBLE::None,
       Over, EFI_SUCCESS,
       Running + "GlyphDump: " + Arch + " returned Success\r\n" +
           "GlyphDump: the report is longer than 262144 characters and was not saved\r\n",
       "LS", Last},
      {"the shell parameters refused", Last, ArchRuns, TROUBLE::ParametersRefused, Report,
       EFI_SUCCESS, "GlyphDump: running " + Arch + "\r\nGlyphDump: " + Arch +
                        " could not be started: Out of Resources\r\n",
       "LU", Last},
      {"no pool for the copy", Last, ArchRuns, TROUBLE::NoPoolForTheCopy, Report, EFI_SUCCESS,
       "GlyphDump: no memory to keep the report: Out of Resources\r\n", "LU", Last},
      {"Secure Boot refuses it, as edk2 says it", Last, {{kArchImage, EFI_ACCESS_DENIED, false}},
       TROUBLE::None, Report, EFI_SUCCESS,
       "GlyphDump: Secure Boot refused " + Arch + ": Access Denied\r\n", "L", Last},
      {"Secure Boot refuses it, as U-Boot says it",
       Last, {{kArchImage, EFI_SECURITY_VIOLATION, true}}, TROUBLE::None, Report, EFI_SUCCESS,
       "GlyphDump: Secure Boot refused " + Arch + ": Security Violation\r\n", "LU", Last},
      {"only the plain name is there, and Secure Boot refuses it",
       Last, {{kArchImage, EFI_NOT_FOUND, false}, {kPlainImage, EFI_SECURITY_VIOLATION, false}},
       TROUBLE::None, Report, EFI_SUCCESS,
       "GlyphDump: Secure Boot refused " + Plain + ": Security Violation\r\n", "LL", Last},
      {"only the plain name is there, and it runs",
       Last, {{kArchImage, EFI_NOT_FOUND, false}, {kPlainImage, EFI_SUCCESS, false}},
       TROUBLE::None, Report, EFI_SUCCESS,
       "GlyphDump: running " + Plain + "\r\n<output>GlyphDump: " + Plain +
           " returned Success\r\n" + Saved,
       "LLS", {{REPORT, Ucs2File(Report)}}},
      {"neither name is there",
       Last, {{kArchImage, EFI_NOT_FOUND, false}, {kPlainImage, EFI_NOT_FOUND, false}},
       TROUBLE::None, Report, EFI_SUCCESS,
       "GlyphDump: neither " + Arch + " nor " + Plain + " is on this volume\r\n", "LL", Last},
      {"a damaged image", Last, {{kArchImage, EFI_LOAD_ERROR, false}}, TROUBLE::None, Report,
       EFI_SUCCESS, "GlyphDump: " + Arch + " could not be loaded: Load Error\r\n", "L", Last},
      {"a read-only stick", Last, ArchRuns, TROUBLE::ReadOnlyVolume, Report, EFI_SUCCESS,
       Running + "GlyphDump: " + Arch + " returned Success\r\n" +
           "GlyphDump: the report could not be saved on this volume: Write Protected\r\n",
       "LS", Last},
      {"an interrupted save is finished first, then Secure Boot refuses", Interrupted,
       {{kArchImage, EFI_ACCESS_DENIED, false}}, TROUBLE::None, Report, EFI_SUCCESS,
       "GlyphDump: a save was interrupted; its whole copy \\glyphdump-report.new is back as "
       "\\glyphdump-report.txt\r\nGlyphDump: Secure Boot refused " + Arch + ": Access Denied\r\n",
       "L", {{REPORT, Ucs2File(Spare)}}},
      {"an interrupted save is finished first, then the copy overflows", Interrupted, ArchRuns,
       TROUBLE::None, Over, EFI_SUCCESS,
       "GlyphDump: a save was interrupted; its whole copy \\glyphdump-report.new is back as "
       "\\glyphdump-report.txt\r\n" + Running + "GlyphDump: " + Arch + " returned Success\r\n" +
           "GlyphDump: the report is longer than 262144 characters and was not saved\r\n",
       "LS", {{REPORT, Ucs2File(Spare)}}},
  };
  const std::string Prompt =
      "GlyphDump: press a key to return to the firmware (it returns by itself in 60 s)\r\n";
  // The volume's files by what they hold, so that a failure names them.
  auto Named = [&](const FILES &Files, const std::u16string &Output) {
    std::map<std::string, std::string> Out;
    for (const auto &[Name, Content] : Files) {
      const std::pair<const char *, std::string> Known[] = {
          {"the last report", Ucs2File(Old)}, {"the spare", Ucs2File(Spare)},
          {"GlyphDump's output", Ucs2File(Output)}, {"the mark", ""}};
      std::string What = std::to_string(Content.size()) + " bytes of something else";
      for (const auto &[Label, Bytes] : Known) {
        if (Content == Bytes) What = Label;
      }
      Out[Narrow(Name)] = What;
    }
    return Out;
  };
  for (const Case &Each : Cases) {
    StickBoot Stick(Each.Loads, Each.Trouble);
    Stick.Volume.Files = Each.Start;
    Stick.Output = Each.Output;
    Stick.Returns = Each.Returns;
    EXPECT_EQ(Stick.Boot(), EFI_SUCCESS) << Each.Name << ": the firmware boots on";

    std::string Screen = Narrow(Stick.Firmware.Console());
    const std::string Output = Narrow(Each.Output);
    const size_t At = Screen.find(Output);
    if (At != std::string::npos) Screen.replace(At, Output.size(), "<output>");
    EXPECT_EQ(Screen, Each.Screen + Prompt) << Each.Name;
    std::vector<std::string> Planned;
    for (const StickBoot::LOAD &Load : Each.Loads) Planned.push_back(Narrow(Load.Name));
    EXPECT_EQ(Stick.Asked, Planned) << Each.Name << ": the images asked for";
    EXPECT_EQ(Stick.ImageCalls(), Each.Images) << Each.Name;
    if (Each.Images.find('S') != std::string::npos) {
      EXPECT_EQ(Stick.Arguments, "GlyphDump.efi") << Each.Name << ": started as a shell would";
    }
    EXPECT_EQ(Named(Stick.Volume.Files, Each.Output), Named(Each.End, Each.Output)) << Each.Name;
    EXPECT_EQ(Stick.PoolKept(), 0u) << Each.Name << ": pool blocks not given back";
    EXPECT_EQ(Stick.Firmware.SystemTable.ConOut, &Stick.Firmware.ConOut)
        << Each.Name << ": the firmware's console is back";
    EXPECT_TRUE(Stick.Firmware.TableCrcIsRight(&Stick.Firmware.SystemTable.Hdr)) << Each.Name;
  }
}

}  // namespace
