; The Windows installer: per user, never elevated, into %LOCALAPPDATA%\Programs\Wendlo (the folder
; the program recognises as its installed copy and updates through a new installer).
;
; makensis -DVERSION=0.9.8 -DVERSION4=0.9.8.0 -DBINDIR=<folder with wendlod.exe, wendlod-cli.exe>
;          -DICON=<.ico> -DWIZARD=<164x314 .bmp> -DOUTFILE=<setup.exe> [-DPHPDIR=<Windows PHP folder>]
;          [-DWEBVIEW2LOADER=<WebView2Loader.dll>] [-DCODESIGN=... -DCODESIGN_CERT=... -DCODESIGN_KEY=...]
;          wendlo.nsi
;
; Switches: /S, or /VERYSILENT (with /SUPPRESSMSGBOXES and /NORESTART, which need nothing more here:
; every message box has a silent default and nothing ever restarts the computer), and /LOG=FILE,
; which receives one line per step. /VERYSILENT is what the running program passes when it updates
; itself; the program stops right after starting the installer, so an update waits for it and
; starts the new program afterwards, as an in-place update does.
;
; The uninstaller (uninstall.exe beside the program, /S for silent) stops a running program,
; removes the files, the shortcut, the start-at-login value and the Uninstall entry, and keeps the
; user's configuration unless its box is ticked.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef VERSION | VERSION4 | BINDIR | ICON | WIZARD | OUTFILE
  !error "VERSION, VERSION4, BINDIR, ICON, WIZARD and OUTFILE must be defined"
!endif

!define PRODUCT "Wendlo"
!define PUBLISHER "Wendlo"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Wendlo"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; How long the installer waits for the running program to end before ending it: an updating
; program ends by itself, after stopping what it serves. The uninstaller waits less: it only asks.
!define STOP_WAIT_MS 30000
!define UN_STOP_WAIT_MS 10000

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; With a code-signing certificate (-DCODESIGN=<packaging/windows/codesign> -DCODESIGN_CERT=...
; -DCODESIGN_KEY=...), the uninstaller is signed as it is made and the installer once it is written.
!ifdef CODESIGN
  !uninstfinalize '"${CODESIGN}" "${CODESIGN_CERT}" "${CODESIGN_KEY}" "%1"' = 0
  !finalize '"${CODESIGN}" "${CODESIGN_CERT}" "${CODESIGN_KEY}" "%1"' = 0
!endif
BrandingText "${PRODUCT} ${VERSION}"
; Only a default: .onInit sets the folder from the environment, as the program does.
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
ShowInstDetails show
ShowUninstDetails show
SpaceTexts none

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Copyright 2026 the Wendlo developers"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD}"
!define MUI_ABORTWARNING

!define MUI_WELCOMEPAGE_TEXT "This installs ${PRODUCT} ${VERSION} for your user account only; it \
  needs no administrator rights.$\r$\n$\r$\n${PRODUCT} publishes one folder of this computer as a \
  website through an outbound link, without opening any port.$\r$\n$\r$\nIf ${PRODUCT} is running, \
  it is stopped while its files are replaced.$\r$\n$\r$\n$_CLICK"
!insertmacro MUI_PAGE_WELCOME
; The list of what was done stays up until the user moves on.
!define MUI_FINISHPAGE_NOAUTOCLOSE
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} now"
!define MUI_FINISHPAGE_RUN_FUNCTION FinishStart
; The second box of the finish page, used for start at login.
!define MUI_FINISHPAGE_SHOWREADME
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Start ${PRODUCT} when I sign in"
!define MUI_FINISHPAGE_SHOWREADME_FUNCTION FinishAutostart
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_COMPONENTSPAGE_TEXT_TOP "The program is removed. Your settings (the pairing of this \
  device and the project's settings) are kept for a later installation unless you tick the box \
  below. The published folder itself is never touched."
!define MUI_COMPONENTSPAGE_TEXT_COMPLIST "Also remove:"
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_UNPAGE_COMPONENTS
!define MUI_UNFINISHPAGE_NOAUTOCLOSE
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Var LogFile
Var VerySilent  ; 1 with /VERYSILENT
Var Pid         ; FindRunning's answer
Var WasRunning  ; StopRunning's answer
Var Restart     ; 1: start the program when the files are in place

; ---- the log --------------------------------------------------------------------------------

; One line in the details list and, with /LOG=FILE, in that file. Keeps every register.
!macro DEFINE_LOG prefix
  Function ${prefix}Log
    Exch $0
    Push $1
    Push $2
    Push $3
    Push $4
    Push $5
    Push $6
    Push $7
    Push $8
    ; The list shows these lines; the installer's own step lines only pass through the status
    ; line above it (see Init).
    SetDetailsPrint both
    DetailPrint $0
    SetDetailsPrint textonly
    ${If} $LogFile != ""
      ${GetTime} "" "L" $1 $2 $3 $4 $5 $6 $7
      ClearErrors
      FileOpen $8 $LogFile a
      ${IfNot} ${Errors}
        FileSeek $8 0 END
        FileWrite $8 "$3-$2-$1 $5:$6:$7 $0$\r$\n"
        FileClose $8
      ${EndIf}
    ${EndIf}
    Pop $8
    Pop $7
    Pop $6
    Pop $5
    Pop $4
    Pop $3
    Pop $2
    Pop $1
    Pop $0
  FunctionEnd
!macroend
!insertmacro DEFINE_LOG ""
!insertmacro DEFINE_LOG "un."

!macro LOG text
  Push `${text}`
  !ifdef __UNINSTALL__
    Call un.Log
  !else
    Call Log
  !endif
!macroend
!define LOG `!insertmacro LOG`

; The switches both programs read, /LOG=FILE and /VERYSILENT. The installer also sets the install
; folder as the program computes it, %LOCALAPPDATA%\Programs\Wendlo; the uninstaller keeps its own
; folder.
!macro DEFINE_INIT prefix
  Function ${prefix}Init
    !if "${prefix}" == ""
      ReadEnvStr $0 LOCALAPPDATA
      ${If} $0 == ""
        StrCpy $0 $LOCALAPPDATA
      ${EndIf}
      StrCpy $INSTDIR "$0\Programs\${PRODUCT}"
    !endif
    SetDetailsPrint textonly
    ${GetParameters} $0
    ; /LOG=FILE by hand: a program that quotes each argument passes "/LOG=C:\a b\x.log" whole,
    ; which the usual option reader skips as quoted text. /LOG="FILE" is read too.
    StrLen $3 $0
    StrCpy $4 0
    ${DoWhile} $4 < $3
      StrCpy $5 $0 5 $4
      ${If} $5 == "/LOG="  ; without regard to case
        StrCpy $6 " "
        ${If} $4 > 0
          IntOp $5 $4 - 1
          StrCpy $5 $0 1 $5
          ${If} $5 == '"'
            StrCpy $6 '"'
          ${EndIf}
        ${EndIf}
        IntOp $4 $4 + 5
        StrCpy $1 $0 "" $4
        StrCpy $5 $1 1
        ${If} $5 == '"'
          StrCpy $6 '"'
          StrCpy $1 $1 "" 1
        ${EndIf}
        StrCpy $4 0
        StrLen $3 $1
        ${DoWhile} $4 < $3
          StrCpy $5 $1 1 $4
          ${IfThen} $5 == $6 ${|} ${Break} ${|}
          IntOp $4 $4 + 1
        ${Loop}
        StrCpy $LogFile $1 $4
        FileOpen $2 $LogFile w
        FileClose $2
        ${Break}
      ${EndIf}
      IntOp $4 $4 + 1
    ${Loop}
    StrCpy $VerySilent 0
    ClearErrors
    ${GetOptions} $0 "/VERYSILENT" $1
    ${IfNot} ${Errors}
      StrCpy $VerySilent 1
      SetSilent silent
    ${EndIf}
  FunctionEnd
!macroend
!insertmacro DEFINE_INIT ""
!insertmacro DEFINE_INIT "un."

; ---- the running program --------------------------------------------------------------------

; Sets $Pid to the process id of a running wendlod.exe or wendlod-cli.exe of the install folder,
; or 0. Copies elsewhere (a portable one) are not this installation's.
!macro DEFINE_FIND_RUNNING prefix
  Function ${prefix}FindRunning
    StrCpy $Pid 0
    System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r0'  ; TH32CS_SNAPPROCESS
    ${If} $0 P<> -1
      ; PROCESSENTRY32W as laid out on x64: the id at offset 8, the name at offset 44.
      System::Call '*(&l4, i, i, i, p, i, i, i, i, i, &w260, i) p .r1'
      System::Call 'kernel32::Process32FirstW(p r0, p r1) i .r2'
      ${DoWhile} $2 <> 0
        System::Call '*$1(i, i, i .r3, i, p, i, i, i, i, i, &w260 .r4)'
        ${If} $4 == "wendlod.exe"
        ${OrIf} $4 == "wendlod-cli.exe"
          ; PROCESS_QUERY_LIMITED_INFORMATION
          System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r3) p .r5'
          ${If} $5 P<> 0
            System::Call 'kernel32::QueryFullProcessImageNameW(p r5, i 0, w .r6, *i ${NSIS_MAX_STRLEN}) i .r2'
            System::Call 'kernel32::CloseHandle(p r5)'
            ${If} $2 <> 0
            ${AndIf} $6 == "$INSTDIR\$4"
              StrCpy $Pid $3
              ${Break}
            ${EndIf}
          ${EndIf}
        ${EndIf}
        System::Call 'kernel32::Process32NextW(p r0, p r1) i .r2'
      ${Loop}
      System::Free $1
      System::Call 'kernel32::CloseHandle(p r0)'
    ${EndIf}
  FunctionEnd
!macroend

; Stops the running program of the install folder: asks it to quit through its notification-area
; window, waits up to `wait` ms for it to end, then ends it. Sets $WasRunning; quits when the
; program cannot be stopped.
!macro DEFINE_STOP_RUNNING prefix wait
  !insertmacro DEFINE_FIND_RUNNING "${prefix}"
  Function ${prefix}StopRunning
    StrCpy $WasRunning 0
    Call ${prefix}FindRunning
    ${If} $Pid = 0
      Return
    ${EndIf}
    StrCpy $WasRunning 1
    ${LOG} "waiting for the running program (process $Pid) to end"
    FindWindow $1 "wendlod-tray"
    ${DoWhile} $1 P<> 0
      System::Call 'user32::GetWindowThreadProcessId(p r1, *i .r2)'
      ${If} $2 = $Pid
        System::Call 'user32::PostMessageW(p r1, i ${WM_CLOSE}, p 0, p 0)'
      ${EndIf}
      FindWindow $1 "wendlod-tray" "" "" $1
    ${Loop}
    System::Call 'kernel32::GetTickCount() i .r8'
    ${Do}
      System::Call 'kernel32::OpenProcess(i 0x100000, i 0, i $Pid) p .r1'  ; SYNCHRONIZE
      ${If} $1 P<> 0
        System::Call 'kernel32::WaitForSingleObject(p r1, i 250)'
        System::Call 'kernel32::CloseHandle(p r1)'
      ${Else}
        Sleep 250
      ${EndIf}
      Call ${prefix}FindRunning
      ${If} $Pid = 0
        ${LOG} "the running program has ended"
        Return
      ${EndIf}
      System::Call 'kernel32::GetTickCount() i .r2'
      IntOp $2 $2 - $8
    ${LoopWhile} $2 < ${wait}
    ${LOG} "the program (process $Pid) did not end within ${wait} ms: ending it"
    System::Call 'kernel32::OpenProcess(i 0x100001, i 0, i $Pid) p .r1'  ; TERMINATE, SYNCHRONIZE
    ${If} $1 P<> 0
      System::Call 'kernel32::TerminateProcess(p r1, i 1)'
      System::Call 'kernel32::WaitForSingleObject(p r1, i 5000)'
      System::Call 'kernel32::CloseHandle(p r1)'
    ${EndIf}
    Call ${prefix}FindRunning
    ${If} $Pid <> 0
      ${LOG} "error: the running program (process $Pid) cannot be stopped"
      MessageBox MB_ICONSTOP "${PRODUCT} is running and cannot be stopped. Quit it from its icon \
        in the notification area, then try again." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  FunctionEnd
!macroend
!insertmacro DEFINE_STOP_RUNNING "" ${STOP_WAIT_MS}
!insertmacro DEFINE_STOP_RUNNING "un." ${UN_STOP_WAIT_MS}

; True ($0 = 1) when the start-at-login value names a program of this installation, whose command
; line it then holds in $1; else $0 = 0.
!macro DEFINE_OWN_AUTOSTART prefix
  Function ${prefix}OwnAutostart
    StrCpy $0 0
    ClearErrors
    ReadRegStr $1 HKCU "${RUN_KEY}" "wendlod"
    ${IfNot} ${Errors}
      StrLen $2 '"$INSTDIR\'
      StrCpy $2 $1 $2
      ${If} $2 == '"$INSTDIR\'
        StrCpy $0 1
      ${EndIf}
    ${EndIf}
  FunctionEnd
!macroend
!insertmacro DEFINE_OWN_AUTOSTART ""
!insertmacro DEFINE_OWN_AUTOSTART "un."

; ---- install --------------------------------------------------------------------------------

Function .onInit
  Call Init
  ; The updating program asked for this install: start the new program afterwards.
  StrCpy $Restart $VerySilent
FunctionEnd

Section "Install"
  SetShellVarContext current
  ${LOG} "${PRODUCT} ${VERSION} setup: installing into $INSTDIR"
  ${If} ${FileExists} "$INSTDIR\wendlod.exe"
    ${LOG} "an earlier installation is there: upgrading it"
  ${EndIf}
  Call StopRunning
  ${If} $WasRunning = 1
    StrCpy $Restart 1
  ${EndIf}

  SetOutPath "$INSTDIR"
  SetOverwrite on
  ClearErrors
  File "${BINDIR}\wendlod.exe"
  File "${BINDIR}\wendlod-cli.exe"
  !ifdef WEBVIEW2LOADER
    File "${WEBVIEW2LOADER}"
  !endif
  !ifdef PHPDIR
    ; The bundled PHP runtime, where the program looks first; replaced as a whole so that no file
    ; of an older runtime stays behind.
    RMDir /r "$INSTDIR\runtime\php"
    SetOutPath "$INSTDIR\runtime\php"
    File /r "${PHPDIR}\*.*"
    SetOutPath "$INSTDIR"
  !endif
  ${If} ${Errors}
    ${LOG} "error: the program files could not be written"
    MessageBox MB_ICONSTOP "The files of ${PRODUCT} could not be written into $INSTDIR." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ${LOG} "program files written"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ${LOG} "uninstaller written: $INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\wendlod.exe" "" "$INSTDIR\wendlod.exe" 0
  ${LOG} "shortcut created: $SMPROGRAMS\${PRODUCT}.lnk"

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\wendlod.exe,0"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0
  ${LOG} "Uninstall entry written: HKCU\${UNINST_KEY}"

  ${If} $Restart = 1
    Call StartProgram
  ${EndIf}
  ${LOG} "done"
SectionEnd

; Earlier versions stored the start-at-login command with the flags before the subcommand,
; '"EXE" -config "CONFIG" run EXTRA', which the program refuses: $1 in that form becomes the current
; '"EXE" run -config "CONFIG" EXTRA' (and the value is stored so), anything else stays as it is.
; Windows paths hold no '"', so the quotes delimit them.
Function CurrentStartForm
  Push $2
  Push $3
  Push $4
  Push $5
  StrLen $5 $1
  StrCpy $2 1
  ${DoWhile} $2 < $5  ; the quote closing the program's path
    StrCpy $3 $1 1 $2
    ${IfThen} $3 == '"' ${|} ${Break} ${|}
    IntOp $2 $2 + 1
  ${Loop}
  IntOp $3 $2 + 1
  StrCpy $4 $1 10 $3
  ${If} $2 < $5
  ${AndIf} $4 S== ' -config "'
    IntOp $3 $2 + 11  ; the configuration path starts here
    StrCpy $4 $3
    ${DoWhile} $4 < $5
      StrCpy $0 $1 1 $4
      ${IfThen} $0 == '"' ${|} ${Break} ${|}
      IntOp $4 $4 + 1
    ${Loop}
    IntOp $0 $4 + 1
    StrCpy $0 $1 4 $0
    ${If} $4 < $5
    ${AndIf} $0 S== " run"
      IntOp $0 $4 + 5
      StrCpy $0 $1 1 $0
      ${If} $0 == ""
      ${OrIf} $0 == " "
        IntOp $0 $2 + 1
        StrCpy $5 $1 $0  ; '"EXE"'
        IntOp $0 $4 - $3
        StrCpy $0 $1 $0 $3  ; CONFIG
        StrCpy $5 '$5 run -config "$0"'
        IntOp $0 $4 + 5
        StrCpy $0 $1 "" $0  ; ' EXTRA'
        StrCpy $1 "$5$0"
        WriteRegStr HKCU "${RUN_KEY}" "wendlod" $1
        ${LOG} "start at login rewritten to the current form: $1"
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $5
  Pop $4
  Pop $3
  Pop $2
FunctionEnd

; Starts the program again after its files were replaced, detached and without opening its window:
; with the start-at-login command when that names this installation (it carries the user's own
; configuration path), else the windowed program in the background.
Function StartProgram
  Call OwnAutostart
  ${If} $0 = 0
    StrCpy $1 '"$INSTDIR\wendlod.exe" run -background'
  ${Else}
    Call CurrentStartForm
  ${EndIf}
  Call Start
FunctionEnd

Function Start
  ${LOG} "starting: $1"
  ClearErrors
  Exec $1
  ${If} ${Errors}
    ${LOG} "error: the program could not be started"
  ${EndIf}
FunctionEnd

; "Start now" opens the program as its shortcut does, with its dashboard.
Function FinishStart
  ${If} $Restart <> 1  ; already started after replacing a running program
    StrCpy $1 '"$INSTDIR\wendlod.exe"'
    Call Start
  ${EndIf}
FunctionEnd

; Start at login through the windowed program's own subcommand, so that the value is the one the
; program itself writes and reports (starting it in the background).
Function FinishAutostart
  nsExec::Exec '"$INSTDIR\wendlod.exe" install'
  Pop $0
  ${LOG} "start at login (wendlod install): exit status $0"
FunctionEnd

; ---- uninstall ------------------------------------------------------------------------------

Function un.onInit
  Call un.Init
FunctionEnd

Section "-un.Program"
  SetShellVarContext current
  ${LOG} "${PRODUCT} uninstall: removing $INSTDIR"
  Call un.StopRunning

  ; The start-at-login value goes when it starts this installation (another copy may own it).
  Call un.OwnAutostart
  ${If} $0 = 1
    nsExec::Exec '"$INSTDIR\wendlod-cli.exe" uninstall'
    Pop $1
    ${LOG} "start at login removed (wendlod uninstall: exit status $1)"
  ${EndIf}

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\wendlod.exe"
  Delete "$INSTDIR\wendlod-cli.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  ; Leftovers of an interrupted self-update.
  Delete "$INSTDIR\wendlod.exe.old"
  Delete "$INSTDIR\wendlod-cli.exe.old"
  Delete "$INSTDIR\wendlo-update.tmp"
  Delete "$INSTDIR\wendlo-update.bin"
  Delete "$INSTDIR\wendlo-setup-update.exe"
  Delete "$INSTDIR\wendlo-update.failed"
  RMDir /r "$INSTDIR\wendlo-update-previous"
  RMDir /r "$INSTDIR\runtime"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINST_KEY}"
  ${LOG} "program files, shortcut and Uninstall entry removed"
SectionEnd

Section /o "un.My settings" UnSettings
  ; The configuration folder, as the program finds it: %APPDATA%\Wendlo.
  ReadEnvStr $0 APPDATA
  ${If} $0 == ""
    StrCpy $0 $APPDATA
  ${EndIf}
  RMDir /r "$0\${PRODUCT}"
  ${LOG} "settings removed: $0\${PRODUCT}"
SectionEnd

Section "-un.Done"
  ${LOG} "done"
SectionEnd

