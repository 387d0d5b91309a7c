#include "boot/ConsoleTee.h"

#include "uefi-helpers/TableCrc.h"
#include "uefi/BootServices.h"

namespace {

CONSOLE_TEE *TeeOf(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  return reinterpret_cast<CONSOLE_TEE *>(This);
}

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  CONSOLE_TEE *Tee = TeeOf(This);
  for (const CHAR16 *Char = String; *Char != 0; ++Char) {
    // Characters past Capacity are left out of the buffer but still shown. With Capacity 4 and
    // Length 3, "ab" stores a and sets the flag at b; filling the buffer exactly leaves it false.
    if (Tee->Length == Tee->Capacity) {
      Tee->Overflowed = true;
      break;
    }
    Tee->Text[Tee->Length++] = *Char;
  }
  return Tee->Console->OutputString(Tee->Console, String);
}

// The other members only pass the call on, with the firmware's own console as This.
EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Extended) {
  return TeeOf(This)->Console->Reset(TeeOf(This)->Console, Extended);
}
EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  return TeeOf(This)->Console->TestString(TeeOf(This)->Console, String);
}
EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode, UINTN *Columns,
                            UINTN *Rows) {
  return TeeOf(This)->Console->QueryMode(TeeOf(This)->Console, Mode, Columns, Rows);
}
EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode) {
  return TeeOf(This)->Console->SetMode(TeeOf(This)->Console, Mode);
}
EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  return TeeOf(This)->Console->SetAttribute(TeeOf(This)->Console, Attribute);
}
EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  return TeeOf(This)->Console->ClearScreen(TeeOf(This)->Console);
}
EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column,
                                    UINTN Row) {
  return TeeOf(This)->Console->SetCursorPosition(TeeOf(This)->Console, Column, Row);
}
EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  return TeeOf(This)->Console->EnableCursor(TeeOf(This)->Console, Visible);
}

}  // namespace

// Mode is the firmware console's own pointer, so readers see its live state. Tee and Buffer must
// outlive the time Tee is installed.
VOID InitConsoleTee(CONSOLE_TEE *Tee, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console, CHAR16 *Buffer,
                    UINTN Capacity) {
  *Tee = CONSOLE_TEE{{Reset, OutputString, TestString, QueryMode, SetMode, SetAttribute,
                      ClearScreen, SetCursorPosition, EnableCursor, Console->Mode},
                     Console, Buffer, 0, Capacity, false};
}

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *SwapConsoleOut(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Previous = gST->ConOut;
  gST->ConOut = Console;
  UpdateTableCrc(&gST->Hdr);
  return Previous;
}
