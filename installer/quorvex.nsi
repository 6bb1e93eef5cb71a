; Quorvex_Setup.exe: installs the program folder (quorvex.exe, its DLLs and
; data/ with app.so, the user interface's assets and the service program) for
; the current user, without administrator rights, into
; %LOCALAPPDATA%\Programs\Quorvex, with a Start-menu entry and an uninstaller.
; A running Quorvex is ended first, the way the product's own exit ends it,
; and started again once the new version is in place (or the installation
; has failed, and the earlier one is put back whole). The member's data
; under %APPDATA%\Quorvex is never touched.
;
;   makensis -DSOURCE_DIR=<program folder> -DICON=<quorvex.ico> -DOUTPUT=<Quorvex_Setup.exe>
;            -DVERSION=<x.y.z> [-DWITH_POOL_CA] quorvex.nsi
; Runs silently with /S. Installs into the folder of the installation there is
; (the uninstall entry's InstallLocation), else into the default folder;
; /D=<folder> chooses another: NSIS takes it only as the last argument and
; unquoted, also when the folder's name has spaces.
;
; The program folder holds quorvex-files.txt (scripts/build-windows writes
; it): every file an installation puts into the folder, then its folders,
; deepest first. The uninstaller, and the next installer once its own files
; are in place, remove exactly these: the folder may hold other files (it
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
; A file that cannot be written fails the installation (the earlier version
; is put back, and the Quorvex it ended starts again) instead of leaving a
; mixture of versions; a silent run would skip it without a word.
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

; Strips the line's end from the variable VAR. Uses $2.
!macro TrimLineEnd VAR
  ${Do}
    StrCpy $2 ${VAR} 1 -1
    ${If} $2 != "$\r"
    ${AndIf} $2 != "$\n"
      ${ExitDo}
    ${EndIf}
    StrCpy ${VAR} ${VAR} -1
  ${Loop}
!macroend

; Reads the next name of the file list open as $0 into $1 (a folder's name
; ends in "\"); sets the error flag at the list's end. Uses $2 to $4. The
; list lies in a folder others may write to, so a name is one file of this
; folder or nothing: one that could reach out of it (a drive, "..", a
; leading "\") or name several files (Windows' name matching takes "*", "?",
; "<", ">" and '"' as wildcards, and no file name holds them) is skipped, and
; so is a line longer than FileRead takes at once (NSIS_MAX_STRLEN - 1
; characters; it arrives in pieces, none of which is a name), and a name too
; long to be joined to the folder whole. scripts/build-windows writes no such
; name.
!define /math LINE_PIECE ${NSIS_MAX_STRLEN} - 1
!macro ReadListedName un
Function ${un}ReadListedName
  ; 1 while the pieces of an over-long line come.
  StrCpy $4 0
  next:
    ClearErrors
    FileRead $0 $1
    IfErrors end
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
    !insertmacro TrimLineEnd $1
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
      StrCmp $2 "<" next
      StrCmp $2 ">" next
      StrCmp $2 '"' next
      IntOp $3 $3 + 1
      Goto scan
    scanned:
    ; Joined to the folder, a name too long for NSIS's strings is cut short.
    StrLen $2 "$INSTDIR\$1"
    IntCmp $2 ${LINE_PIECE} next 0 next
    ClearErrors
    Return
  end:
  SetErrors
FunctionEnd
!macroend
!insertmacro ReadListedName ""
!insertmacro ReadListedName "un."

; --- The update: the earlier installation stays whole until the new one is ---
; Every file that goes (the installed list's) or is replaced (a name of this
; package's list that is there) is first moved aside into PREVIOUS, a folder
; of $INSTDIR (the same volume: a move is a rename). A file that another
; program holds cannot be moved; after a few seconds (a just-ended process
; lets go of its files) the member is asked to close that program and retry.
; Refused, or in a silent run, everything moved goes back and the
; installation fails: the earlier version is as it was, and the Quorvex this
; run ended starts again. A file of the new version that cannot be written,
; or the uninstaller, fails it the same way: what this run wrote goes, and
; the earlier files come back. Only once the new version is whole does what
; was moved aside go.
; The journal in PREVIOUS names what was moved, written before each move, so
; that an update that did not end (the session ended, the installer was
; stopped) is put back by the next installer before it begins. Without the
; journal what lies in PREVIOUS is left over from an update that succeeded (a
; file another program had mapped can be moved but not deleted), and goes.
!define PREVIOUS "quorvex-previous"
; A file that another program holds is tried this often, 200 ms apart (5 s:
; a process that has just ended lets go of its files).
!define HELD_TRIES 25
; Its first line is the run's tag; line N + 1 names the file moved to
; PREVIOUS\<tag>.N (a tag of its own per run: a leftover cannot meet it).
!define JOURNAL "moved.txt"

; Where the update stands: "" (nothing moved aside, or all of it put back or
; done with), "moving" (files are moved aside), "writing" (the new files are
; written). RestoreMovedAside undoes "moving" and "writing".
Var UpdateStage
Var RunTag
; How many lines of names the journal has; the journal while it is open.
Var Moved
Var Journal
; Why the update stops, for the member; empty while it goes on. 1 when a
; message box has told it already.
Var Refusal
Var RefusalShown
; The first name that PutBackJournal could not put back; empty when all went.
Var NotPutBack

; Moves aside each file named in the list $5 that is there (a folder in a
; file's place stays: writing the file then fails). Sets $Refusal and stops
; at a file that stays held, or when the journal cannot be written. Uses $0
; to $7.
Function MoveAsideListed
  ClearErrors
  FileOpen $0 $5 r
  IfErrors done
  next:
    Call ReadListedName
    IfErrors listed
    StrCpy $2 $1 1 -1
    StrCmp $2 "\" next
    IfFileExists "$INSTDIR\$1\*.*" next
    IfFileExists "$INSTDIR\$1" 0 next
    IntOp $7 $Moved + 1
    ClearErrors
    FileWrite $Journal "$1$\r$\n"
    ${If} ${Errors}
      StrCpy $Refusal "$INSTDIR\${PREVIOUS}\${JOURNAL} cannot be written; the installed version is kept."
      Goto listed
    ${EndIf}
    StrCpy $Moved $7
    StrCpy $6 0
    move:
      ClearErrors
      Rename "$INSTDIR\$1" "$INSTDIR\${PREVIOUS}\$RunTag.$7"
      IfErrors 0 next
      IntOp $6 $6 + 1
      ${If} $6 < ${HELD_TRIES}
        Sleep 200
        Goto move
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "$INSTDIR\$1 cannot be replaced: another program may be using it.$\r$\n$\r$\nClose that program, then choose Retry. Cancel keeps the installed version." \
        /SD IDCANCEL IDRETRY retry
      StrCpy $Refusal "$INSTDIR\$1 is in use by another program; the installed version is kept."
      StrCpy $RefusalShown 1
      Goto listed
      retry:
        StrCpy $6 0
        Goto move
  listed:
  FileClose $0
  done:
FunctionEnd

; Deletes the file $INSTDIR\$1 that this run wrote (not a folder), waiting
; for a program that holds it. Uses $3.
Function DeleteWritten
  StrCpy $3 0
  retry:
    IfFileExists "$INSTDIR\$1\*.*" done
    IfFileExists "$INSTDIR\$1" 0 done
    ClearErrors
    Delete "$INSTDIR\$1"
    IfErrors 0 done
    IntOp $3 $3 + 1
    IntCmp $3 ${HELD_TRIES} done
    Sleep 200
    Goto retry
  done:
FunctionEnd

; Deletes the files (not the folders) named in the list $5. Uses $0 to $4.
Function DeleteListedFiles
  ClearErrors
  FileOpen $0 $5 r
  IfErrors done
  next:
    Call ReadListedName
    IfErrors listed
    StrCpy $2 $1 1 -1
    StrCmp $2 "\" next
    Call DeleteWritten
    Goto next
  listed:
  FileClose $0
  done:
FunctionEnd

; Removes the folders named in the list $5 that are empty. Uses $0 to $4.
Function RemoveEmptyListedFolders
  ClearErrors
  FileOpen $0 $5 r
  IfErrors done
  next:
    Call ReadListedName
    IfErrors listed
    StrCpy $2 $1 1 -1
    StrCmp $2 "\" 0 next
    StrCpy $1 $1 -1
    RMDir "$INSTDIR\$1"
    Goto next
  listed:
  FileClose $0
  done:
FunctionEnd

; Puts back every file the journal in PREVIOUS names that is still there,
; after deleting what lies at its name (written after the file was moved).
; Sets $NotPutBack to the first name that could not be put back. Uses $0 to
; $7.
Function PutBackJournal
  StrCpy $NotPutBack ""
  ClearErrors
  FileOpen $0 "$INSTDIR\${PREVIOUS}\${JOURNAL}" r
  IfErrors done
  FileRead $0 $7
  !insertmacro TrimLineEnd $7
  StrCpy $6 0
  next:
    ClearErrors
    FileRead $0 $1
    IfErrors read
    !insertmacro TrimLineEnd $1
    IntOp $6 $6 + 1
    IfFileExists "$INSTDIR\${PREVIOUS}\$7.$6" 0 next
    Call DeleteWritten
    ClearErrors
    Rename "$INSTDIR\${PREVIOUS}\$7.$6" "$INSTDIR\$1"
    IfErrors 0 next
    DetailPrint "$INSTDIR\$1 could not be put back; it is in $INSTDIR\${PREVIOUS}\$7.$6"
    StrCmp $NotPutBack "" 0 next
    StrCpy $NotPutBack $1
    Goto next
  read:
  FileClose $0
  done:
FunctionEnd

; Puts back what this run moved aside, after the files it wrote are taken
; away: every file at a name of this package's list is this run's then, as
; the one that was there has been moved aside. What cannot be put back stays
; in PREVIOUS with the journal, for the next installer. Uses $0 to $7.
Function RestoreMovedAside
  StrCmp $UpdateStage "" done
  ${If} $Journal != ""
    FileClose $Journal
    StrCpy $Journal ""
  ${EndIf}
  ; File leaves the installer in the last folder it wrote, which Windows
  ; would not remove.
  SetOutPath "$INSTDIR"
  ${If} $UpdateStage == "writing"
    StrCpy $5 "$PLUGINSDIR\${FILE_LIST}"
    Call DeleteListedFiles
  ${EndIf}
  Call PutBackJournal
  ${If} $NotPutBack == ""
    Delete "$INSTDIR\${PREVIOUS}\${JOURNAL}"
    RMDir "$INSTDIR\${PREVIOUS}"
  ${Else}
    MessageBox MB_OK|MB_ICONSTOP \
      "$INSTDIR\$NotPutBack could not be put back: another program may be using the file in its place.$\r$\n$\r$\nThe earlier version's files are kept in $INSTDIR\${PREVIOUS}. Run the installer again once that program has ended." \
      /SD IDOK
  ${EndIf}
  ${If} $UpdateStage == "writing"
    StrCpy $5 "$PLUGINSDIR\${FILE_LIST}"
    Call RemoveEmptyListedFolders
  ${EndIf}
  StrCpy $UpdateStage ""
  done:
FunctionEnd

; Ends the installation with $Refusal: what was moved aside goes back, and
; the Quorvex this run ended starts again at once. The page's status line
; holds only the start of a long text: a run with a window says it whole.
Function GiveUp
  Call RestoreMovedAside
  Call StartEndedQuorvex
  StrCpy $EndedRunning 0
  ${If} $RefusalShown != 1
    MessageBox MB_OK|MB_ICONSTOP "$Refusal" /SD IDOK
  ${EndIf}
  Abort $Refusal
FunctionEnd

; Removes what the installation in $INSTDIR listed in its file list (files,
; and folders only when empty), then the list. Without a list (an
; installation of a release before the list) nothing is removed.
Function un.RemoveInstalledFiles
  ClearErrors
  FileOpen $0 "$INSTDIR\${FILE_LIST}" r
  IfErrors done
  next:
    Call un.ReadListedName
    IfErrors listed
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

; A failure that GiveUp did not see (the installer's own data cannot be
; read): the earlier installation is put back whole, and the farm goes on
; with it rather than stay stopped.
Function .onInstFailed
  Call RestoreMovedAside
  Call StartEndedQuorvex
FunctionEnd

Section "Quorvex" SecMain
  SetShellVarContext current
  Call EndRunningQuorvex
  ; Replacing a running Quorvex goes on without a click; it starts again.
  ${If} $EndedRunning == 1
    SetAutoClose true
  ${EndIf}
  InitPluginsDir
  StrCpy $UpdateStage ""
  StrCpy $Journal ""
  StrCpy $Refusal ""
  StrCpy $RefusalShown 0

  ; An update that did not end: its files go back first.
  ${If} ${FileExists} "$INSTDIR\${PREVIOUS}\${JOURNAL}"
    Call PutBackJournal
    ${If} $NotPutBack != ""
      StrCpy $Refusal "An earlier update of $INSTDIR did not end, and $INSTDIR\$NotPutBack cannot be put back; its files are kept in $INSTDIR\${PREVIOUS}."
      Call GiveUp
    ${EndIf}
    Delete "$INSTDIR\${PREVIOUS}\${JOURNAL}"
  ${EndIf}
  RMDir /r "$INSTDIR\${PREVIOUS}"

!ifndef WITH_POOL_CA
  ; This package carries no pool CA: the installed one stays.
  ${If} ${FileExists} "$INSTDIR\${CA_FOLDER}\ca.crt"
    ClearErrors
    CopyFiles /SILENT "$INSTDIR\${CA_FOLDER}\ca.crt" "$PLUGINSDIR"
    ${If} ${Errors}
      StrCpy $Refusal "$INSTDIR\${CA_FOLDER}\ca.crt cannot be read; the installed version is kept."
      Call GiveUp
    ${EndIf}
  ${EndIf}
!endif
  ; The installed list (what goes) and this package's (what comes).
  CreateDirectory "$PLUGINSDIR\installed"
  IfFileExists "$INSTDIR\${FILE_LIST}" 0 +2
  CopyFiles /SILENT "$INSTDIR\${FILE_LIST}" "$PLUGINSDIR\installed"
  File "/oname=$PLUGINSDIR\${FILE_LIST}" "${SOURCE_DIR}\${FILE_LIST}"

  StrCpy $UpdateStage "moving"
  StrCpy $Moved 0
  CreateDirectory "$INSTDIR\${PREVIOUS}"
  ClearErrors
  FileOpen $Journal "$INSTDIR\${PREVIOUS}\${JOURNAL}" w
  System::Call 'kernel32::GetTickCount() i .s'
  Pop $RunTag
  FileWrite $Journal "$RunTag$\r$\n"
  ${If} ${Errors}
    StrCpy $Refusal "$INSTDIR cannot be written."
    Call GiveUp
  ${EndIf}
  StrCpy $5 "$PLUGINSDIR\installed\${FILE_LIST}"
  Call MoveAsideListed
  ${If} $Refusal == ""
    StrCpy $5 "$PLUGINSDIR\${FILE_LIST}"
    Call MoveAsideListed
  ${EndIf}
  ${If} $Refusal != ""
    Call GiveUp
  ${EndIf}
  FileClose $Journal
  StrCpy $Journal ""

  StrCpy $UpdateStage "writing"
  SetOutPath "$INSTDIR"
  ; A file that cannot be written is skipped with the error flag set, and the
  ; installation gives up at once (not only when the member closes the page).
  SetOverwrite try
  ClearErrors
  File /r "${SOURCE_DIR}\*.*"
  ${If} ${Errors}
    StrCpy $Refusal "A file of Quorvex ${VERSION} cannot be written into $INSTDIR; the installed version is kept."
    Call GiveUp
  ${EndIf}
  SetOverwrite on
!ifndef WITH_POOL_CA
  ${If} ${FileExists} "$PLUGINSDIR\ca.crt"
    ClearErrors
    CopyFiles /SILENT "$PLUGINSDIR\ca.crt" "$INSTDIR\${CA_FOLDER}"
    ${If} ${Errors}
      StrCpy $Refusal "The pool's CA file cannot be kept in $INSTDIR\${CA_FOLDER}; the installed version is kept."
      Call GiveUp
    ${EndIf}
  ${EndIf}
!endif
  ClearErrors
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  ${If} ${Errors}
    StrCpy $Refusal "$INSTDIR\Uninstall.exe cannot be written; the installed version is kept."
    Call GiveUp
  ${EndIf}

  ; The new version is whole: nothing of the earlier one stays. Without the
  ; journal, a file that cannot be deleted now is removed by the next run.
  StrCpy $UpdateStage ""
  Delete "$INSTDIR\${PREVIOUS}\${JOURNAL}"
  RMDir /r "$INSTDIR\${PREVIOUS}"
  SetOutPath "$INSTDIR"
  StrCpy $5 "$PLUGINSDIR\installed\${FILE_LIST}"
  Call RemoveEmptyListedFolders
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
  ; What an update left (a file another program had mapped, or the earlier
  ; files of an update that did not end).
  RMDir /r "$INSTDIR\${PREVIOUS}"
  RMDir "$INSTDIR"
SectionEnd
