// Keeps the report on the volume as the UEFI Shell writes a redirected file:
// UCS-2 behind a byte-order mark, so that glyphdump-check reads it as it is.
//
// Power may go at any moment, writes between two flushes may reach the disk
// in any order, and not every firmware can rename a file (U-Boot cannot), so
// a new report never takes an old one's place in one step. Three names tell
// which copy is whole: the report, a spare copy written first, and an empty
// mark that stands while the spare is the whole copy:
//   no mark   - the report is whole (or there is none yet); a spare is not;
//   mark      - the spare is whole; the report may be half written.
// Every step is flushed before the next: the spare is written whole before
// the mark is made, and the report whole before the mark goes. Each save, and
// each boot, first puts a whole spare back under the report's name.
#pragma once

#include "uefi-helpers/Uefi.h"

struct REPORT_FILES {
  const CHAR16 *Report;  // the report, whole whenever Mark is not there
  const CHAR16 *Spare;   // the copy written first
  const CHAR16 *Mark;    // an empty file: while it stands, Spare is the whole copy
  UINTN MaxChars;        // the longest report a save writes, so the longest spare
};

// Finishes a save that was interrupted: with the mark there, the spare is
// written again under the report's name and the mark and the spare go;
// without it, a spare (half written, or left over) goes. *Marked says whether
// the mark stood. Returns the first status that went wrong.
EFI_STATUS RecoverReport(EFI_FILE_PROTOCOL *Folder, const REPORT_FILES &Files, bool *Marked);

// Saves Length characters of Text as Files.Report in Folder, through the
// spare and the mark, after recovering what an interrupted save left. Whatever
// fails, and wherever power goes, the volume keeps a whole report, the old
// or the new, as the three names tell. Returns the first status that went
// wrong.
EFI_STATUS SaveReport(EFI_FILE_PROTOCOL *Folder, const REPORT_FILES &Files, const CHAR16 *Text,
                      UINTN Length);
