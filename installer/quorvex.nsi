; Quorvex_Setup.exe: installs the program folder (quorvex.exe, its DLLs and
; data/ with app.so, the user interface's assets and the service program) for
; the current user, without administrator rights, into
; %LOCALAPPDATA%\Programs\Quorvex, with a Start-menu entry and an uninstaller.
; A running Quorvex is ended first, the way the product's own exit ends it,
; and started again once the new version is in place (or the installation
; has failed). The member's data
; under %APPDATA%\Quorvex is never touched.
;
;   makensis -DSOURCE_DIR=<program folder> -DICON=<quorvex.ico> -DOUTPUT=<Quorvex_Setup.exe>
;            -DVERSION=<x.y.z> [-DWITH_POOL_CA] quorvex.nsi
; Runs silently with /S. Installs into the folder of the installation there is
; (the uninstall entry's InstallLocation), else into the default folder;
; /D=<folder> chooses another.
;
; The program folder holds quorvex-files.txt (scripts/build-windows writes
; it): every file an installation puts into the folder, then its folders,
; deepest first. The uninstaller, and the next installer before it puts its
; own files there, remove exactly these: the folder may hold other files (it
; may have been chosen on the command line, /D=).
; WITH_POOL_CA: the package carries the pool's CA file. Without it, an
; update keeps the CA file that is installed.

Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "LogicLib.nsh"

!ifndef SOURCE_DIR
  !error "SOURCE_DIR (the program folder) must be given"
!endif
!ifndef OUTPUT
  !define OUTPUT "Quorvex_Setup.exe"
!endif
!ifndef VERSION
  !define VERSION "1.0.5"
!endif

!define PRODUCT "Quorvex"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvex"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define FILE_LIST "quorvex-files.txt"
!define CA_FOLDER "data\ui_assets\assets\quorvex_daemon"

Name "${PRODUCT}"
OutFile "${OUTPUT}"
InstallDir "$LOCALAPPDATA\Programs\Quorvex"
; An update (the installer that "Update Now" runs has no arguments) replaces
; the installation where it is, also in a folder chosen with /D=.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
; A file that cannot be written fails the installation (then the Quorvex it
; ended starts again) instead of leaving the earlier version's file in place;
; a silent run would skip it without a word.
AllowSkipFiles off
ShowInstDetails nevershow
ShowUninstDetails nevershow
BrandingText " "

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" ""
VIAddVersionKey /LANG=1033 "LegalCopyright" ""

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_FINISHPAGE_RUN "$INSTDIR\quorvex.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Quorvex"
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipFinishAfterUpdate
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; 1 when this run ended a running Quorvex: it is started again at the end,
; without a question (the member asked for the update from the running
; program, or an update runs silently; the farm goes on by itself), and also
; when the installation fails.
Var EndedRunning

; Sets $R9 to 1 while a process of $INSTDIR\quorvex.exe runs, else 0: the
; system's list of processes (EnumProcesses), each one's program file
; compared with this one (case aside, as Windows compares names). Whether the
; file can be opened for writing tells nothing certain: a read-only file or
; one a scanner holds cannot be either.
!macro QuorvexRunsHere un
Function ${un}QuorvexRunsHere
  StrCpy $R9 0
  ; Room for 16384 process ids.
  System::Alloc 65536
  Pop $R0
  System::Call 'kernel32::K32EnumProcesses(p R0, i 65536, *i .R1) i .R2'
  ${If} $R2 <> 0
    StrCpy $R3 0
    ${DoWhile} $R3 < $R1
      IntPtrOp $R4 $R0 + $R3
      System::Call '*$R4(i .R5)'
      ; PROCESS_QUERY_LIMITED_INFORMATION
      System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i R5) p .R6'
      ${If} $R6 P<> 0
        System::Call 'kernel32::QueryFullProcessImageNameW(p R6, i 0, w .R7, *i ${NSIS_MAX_STRLEN}) i .R2'
        ; An ended process stays listed while a handle to it is open: 259 is STILL_ACTIVE.
        System::Call 'kernel32::GetExitCodeProcess(p R6, *i .R8)'
        System::Call 'kernel32::CloseHandle(p R6)'
        ${If} $R2 <> 0
        ${AndIf} $R8 = 259
        ${AndIf} $R7 == "$INSTDIR\quorvex.exe"
          StrCpy $R9 1
          ${ExitDo}
        ${EndIf}
      ${EndIf}
      IntOp $R3 $R3 + 4
    ${Loop}
  ${EndIf}
  System::Free $R0
FunctionEnd
!macroend
!insertmacro QuorvexRunsHere ""
!insertmacro QuorvexRunsHere "un."

; Ends a running Quorvex of this folder: "quorvex.exe --exit" hands the exit to
; the running instance, which removes its tray icon, ends the service processes
; and ends itself; the service programs are ended as the product's exit ends
; them (taskkill). quorvex.exe --exit says nothing of whether it reached a
; running instance, so whether one runs is asked of the system first, and
; --exit runs only then (with nothing running, a start of the program in a
; folder that a failed installation left incomplete would wait on its error
; message). The installation goes on once no process of the program runs;
; after 15 s it is ended outright.
!macro EndRunningQuorvex un
Function ${un}EndRunningQuorvex
  StrCpy $EndedRunning 0
  IfFileExists "$INSTDIR\quorvex.exe" 0 done
  Call ${un}QuorvexRunsHere
  StrCpy $EndedRunning $R9
  ${If} $EndedRunning == 1
    ExecWait '"$INSTDIR\quorvex.exe" --exit'
  ${EndIf}
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM quorvex_daemon.exe'
  Pop $0
  StrCpy $1 0
  wait:
    Call ${un}QuorvexRunsHere
    StrCmp $R9 0 done
    IntOp $1 $1 + 1
    ${If} $1 > 75
      nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM quorvex.exe'
      Pop $0
      Sleep 1000
      Goto done
    ${EndIf}
    Sleep 200
    Goto wait
  done:
FunctionEnd
!macroend
!insertmacro EndRunningQuorvex ""
!insertmacro EndRunningQuorvex "un."

; Removes what the installation in $INSTDIR listed in its file list (files,
; and folders, ending in "\", only when empty), then the list. The list lies
; in a folder others may write to, so a name is one file of this folder or
; nothing: one that could reach out of it (a drive, "..", a leading "\") or
; name several files (Delete takes "*" and "?" as wildcards) is skipped, and
; so is a line longer than FileRead takes at once (NSIS_MAX_STRLEN - 1
; characters; it arrives in pieces, none of which is a name), and a name too
; long to be joined to the folder whole. scripts/build-windows writes no such
; name. Without a list (an installation of a release before the list)
; nothing is removed: the new files are written over the old ones.
!define /math LINE_PIECE ${NSIS_MAX_STRLEN} - 1
!macro RemoveInstalledFiles un
Function ${un}RemoveInstalledFiles
  ClearErrors
  FileOpen $0 "$INSTDIR\${FILE_LIST}" r
  IfErrors done
  ; 1 while the pieces of an over-long line come.
  StrCpy $4 0
  next:
    ClearErrors
    FileRead $0 $1
    IfErrors listed
    ; A piece as long as FileRead takes, without the line's end: more follows.
    StrLen $2 $1
    StrCpy $3 $1 1 -1
    ${If} $2 >= ${LINE_PIECE}
    ${AndIf} $3 != "$\n"
      StrCpy $4 1
      Goto next
    ${EndIf}
    ${If} $4 == 1
      ; The over-long line's last piece.
      StrCpy $4 0
      Goto next
    ${EndIf}
    trim:
      StrCpy $2 $1 1 -1
      ${If} $2 == "$\r"
      ${OrIf} $2 == "$\n"
        StrCpy $1 $1 -1
        Goto trim
      ${EndIf}
    StrCmp $1 "" next
    StrCpy $2 $1 1
    StrCmp $2 "\" next
    StrCpy $3 0
    scan:
      StrCpy $2 $1 2 $3
      StrCmp $2 "" scanned
      StrCmp $2 ".." next
      StrCpy $2 $1 1 $3
      StrCmp $2 ":" next
      StrCmp $2 "*" next
      StrCmp $2 "?" next
      IntOp $3 $3 + 1
      Goto scan
    scanned:
    ; Joined to the folder, a name too long for NSIS's strings is cut short.
    StrLen $2 "$INSTDIR\$1"
    IntCmp $2 ${LINE_PIECE} next 0 next
    StrCpy $2 $1 1 -1
    ${If} $2 == "\"
      StrCpy $1 $1 -1
      RMDir "$INSTDIR\$1"
    ${Else}
      Delete "$INSTDIR\$1"
    ${EndIf}
    Goto next
  listed:
  FileClose $0
  Delete "$INSTDIR\${FILE_LIST}"
  done:
FunctionEnd
!macroend
!insertmacro RemoveInstalledFiles ""
!insertmacro RemoveInstalledFiles "un."

Function SkipFinishAfterUpdate
  ${If} $EndedRunning == 1
    Abort
  ${EndIf}
FunctionEnd

; Starts the Quorvex that this run ended again, in its folder as the
; Start-menu entry starts it.
Function StartEndedQuorvex
  ${If} $EndedRunning == 1
  ${AndIf} ${FileExists} "$INSTDIR\quorvex.exe"
    SetOutPath "$INSTDIR"
    Exec '"$INSTDIR\quorvex.exe"'
  ${EndIf}
FunctionEnd

Function .onInstSuccess
  Call StartEndedQuorvex
FunctionEnd

; The farm goes on with what is installed rather than stay stopped.
Function .onInstFailed
  Call StartEndedQuorvex
FunctionEnd

Section "Quorvex" SecMain
  SetShellVarContext current
  Call EndRunningQuorvex
  ; Replacing a running Quorvex goes on without a click; it starts again.
  ${If} $EndedRunning == 1
    SetAutoClose true
  ${EndIf}
!ifndef WITH_POOL_CA
  ; This package carries no pool CA: the installed one stays.
  InitPluginsDir
  IfFileExists "$INSTDIR\${CA_FOLDER}\ca.crt" 0 +2
  CopyFiles /SILENT "$INSTDIR\${CA_FOLDER}\ca.crt" "$PLUGINSDIR"
!endif
  ; An earlier installation is replaced whole: no file of another version stays.
  Call RemoveInstalledFiles
  SetOutPath "$INSTDIR"
  File /r "${SOURCE_DIR}\*.*"
!ifndef WITH_POOL_CA
  IfFileExists "$PLUGINSDIR\ca.crt" 0 +2
  CopyFiles /SILENT "$PLUGINSDIR\ca.crt" "$INSTDIR\${CA_FOLDER}"
!endif
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateDirectory "$SMPROGRAMS"
  CreateShortCut "$SMPROGRAMS\Quorvex.lnk" "$INSTDIR\quorvex.exe" "" "$INSTDIR\quorvex.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quorvex.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.EndRunningQuorvex
  Delete "$SMPROGRAMS\Quorvex.lnk"
  ; The start at log-in points at the program that goes now.
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Call un.RemoveInstalledFiles
  RMDir "$INSTDIR"
SectionEnd
