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

; --- One installer at a time ------------------------------------------------------
; Two runs over one folder would take each other's files for their own: the
; second would put back, or delete, what the first has moved aside. The
; uninstaller takes the same name. Windows lets the name go when the process
; ends, however it ends.
!define ONE_AT_A_TIME "Quorvex-Setup-one-at-a-time"
; The exit status of a run that found another one running.
!define ANOTHER_RUNNING 3
!macro OneAtATime FUNCTION
Function ${FUNCTION}
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "${ONE_AT_A_TIME}") p .r0 ?e'
  Pop $1
  ${If} $0 P= 0
  ${OrIf} $1 = 183 ; ERROR_ALREADY_EXISTS
    MessageBox MB_OK|MB_ICONSTOP \
      "Another Quorvex installer or uninstaller is running. Let it finish, then run this one again." /SD IDOK
    SetErrorLevel ${ANOTHER_RUNNING}
    Quit
  ${EndIf}
FunctionEnd
!macroend
!insertmacro OneAtATime .onInit
!insertmacro OneAtATime un.onInit

; --- The programs of the folder -------------------------------------------------
; The two programs an installation ships; a program of the member's own that
; lies in a folder chosen with /D= is never ended.
!define SERVICE_PROGRAM "${CA_FOLDER}\quorvex_daemon.exe"
; "find": ProgramsOfFolder sets $R9 to 1 while a process of
; $INSTDIR\quorvex.exe runs, else 0. "end": it ends every process of either
; program of $INSTDIR outright, waits until each is gone (it lets go of its
; files then), and sets $R9 to 1 when it ended one.
Var WalkMode
Var OwnPid

; Walks the system's list of processes (EnumProcesses), each one's program
; file compared with ours (case aside, as Windows compares names). Whether
; the file can be opened for writing tells nothing certain: a read-only file
; or one a scanner holds cannot be either. Uses $R0 to $R9.
!macro ProgramsOfFolder un
Function ${un}ProgramsOfFolder
  StrCpy $R9 0
  System::Call 'kernel32::GetCurrentProcessId() i .s'
  Pop $OwnPid
  ; Room for 16384 process ids.
  System::Alloc 65536
  Pop $R0
  System::Call 'kernel32::K32EnumProcesses(p R0, i 65536, *i .R1) i .R2'
  ${If} $R2 <> 0
    StrCpy $R3 0
    ${DoWhile} $R3 < $R1
      IntPtrOp $R4 $R0 + $R3
      IntOp $R3 $R3 + 4
      System::Call '*$R4(i .R5)'
      ${If} $R5 = $OwnPid
        ${Continue}
      ${EndIf}
      ; PROCESS_QUERY_LIMITED_INFORMATION
      System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i R5) p .R6'
      ${If} $R6 P= 0
        ${Continue}
      ${EndIf}
      System::Call 'kernel32::QueryFullProcessImageNameW(p R6, i 0, w .R7, *i ${NSIS_MAX_STRLEN}) i .R2'
      ; An ended process stays listed while a handle to it is open: 259 is STILL_ACTIVE.
      System::Call 'kernel32::GetExitCodeProcess(p R6, *i .R8)'
      System::Call 'kernel32::CloseHandle(p R6)'
      ${If} $R2 = 0
      ${OrIf} $R8 <> 259
        ${Continue}
      ${EndIf}
      ${If} $WalkMode == "find"
        ${If} $R7 == "$INSTDIR\quorvex.exe"
          StrCpy $R9 1
          ${ExitDo}
        ${EndIf}
      ${ElseIf} $R7 == "$INSTDIR\quorvex.exe"
      ${OrIf} $R7 == "$INSTDIR\${SERVICE_PROGRAM}"
        ; PROCESS_TERMINATE | SYNCHRONIZE
        System::Call 'kernel32::OpenProcess(i 0x100001, i 0, i R5) p .R6'
        ${If} $R6 P<> 0
          System::Call 'kernel32::TerminateProcess(p R6, i 1)'
          System::Call 'kernel32::WaitForSingleObject(p R6, i 5000)'
          System::Call 'kernel32::CloseHandle(p R6)'
          DetailPrint "$R7 did not end by itself and was ended."
          StrCpy $R9 1
        ${EndIf}
      ${EndIf}
    ${Loop}
  ${EndIf}
  System::Free $R0
FunctionEnd
!macroend
!insertmacro ProgramsOfFolder ""
!insertmacro ProgramsOfFolder "un."

; Ends what runs from this folder before its files change: "quorvex.exe
; --exit" hands the exit to the running instance, which removes its tray
; icon, ends the service processes and ends itself; the service programs are
; ended as the product's exit ends them (taskkill). quorvex.exe --exit says
; nothing of whether it reached a running instance, so whether one runs is
; asked of the system first, and --exit runs only then. The wait is bounded:
; a quorvex.exe that cannot start (a folder an interrupted update left
; incomplete) shows its error and waits, and so does its --exit. After 15 s
; whatever of the two programs still runs from the folder is ended outright.
; Sets $EndedRunning to 1 when a Quorvex ran (it never lowers it: a Quorvex
; ended earlier in this run is started again too).
!macro EndRunningQuorvex un
Function ${un}EndRunningQuorvex
  StrCpy $WalkMode "find"
  Call ${un}ProgramsOfFolder
  ${If} $R9 == 1
    StrCpy $EndedRunning 1
    Exec '"$INSTDIR\quorvex.exe" --exit'
    StrCpy $1 0
    ${Do}
      Sleep 200
      IntOp $1 $1 + 1
      Call ${un}ProgramsOfFolder
      ${If} $1 >= 75
        ${ExitDo}
      ${EndIf}
    ${LoopWhile} $R9 == 1
  ${EndIf}
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM quorvex_daemon.exe'
  Pop $0
  StrCpy $WalkMode "end"
  Call ${un}ProgramsOfFolder
FunctionEnd
!macroend
!insertmacro EndRunningQuorvex ""
!insertmacro EndRunningQuorvex "un."

; --- Names of files of the folder -----------------------------------------------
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

; Reads the next line of the file open as $0 into $1, without its end; sets
; the error flag at the file's end. A line longer than FileRead takes at once
; (NSIS_MAX_STRLEN - 1 characters) arrives in pieces, none of which is a
; name: $1 is "" for it. Uses $2 to $4.
!define /math LINE_PIECE ${NSIS_MAX_STRLEN} - 1
!macro ReadLine un
Function ${un}ReadLine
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
      StrCpy $1 ""
    ${Else}
      !insertmacro TrimLineEnd $1
    ${EndIf}
    ClearErrors
    Return
  end:
  ${If} $4 == 1
    ; The file ends in an over-long line.
    StrCpy $1 ""
    ClearErrors
    Return
  ${EndIf}
  SetErrors
FunctionEnd
!macroend
!insertmacro ReadLine ""
!insertmacro ReadLine "un."

; Sets the error flag unless $1 names one file or folder (with a "\" at its
; end) of this folder. The lists lie in a folder others may write to, so a
; name that could reach out of it (a drive or a "\\?\" path, "..", a leading
; "\") or name several files (Windows' name matching takes "*", "?", "<", ">"
; and '"' as wildcards, and no file name holds them) is no name, and neither
; is one too long to be joined to the folder whole (NSIS's strings would cut
; it short). scripts/build-windows writes no such name. Uses $2 and $3.
!macro CheckName un
Function ${un}CheckName
  StrCmp $1 "" bad
  StrCpy $2 $1 1
  StrCmp $2 "\" bad
  StrCpy $3 0
  scan:
    StrCpy $2 $1 2 $3
    StrCmp $2 "" scanned
    StrCmp $2 ".." bad
    StrCpy $2 $1 1 $3
    StrCmp $2 ":" bad
    StrCmp $2 "*" bad
    StrCmp $2 "?" bad
    StrCmp $2 "<" bad
    StrCmp $2 ">" bad
    StrCmp $2 '"' bad
    IntOp $3 $3 + 1
    Goto scan
  scanned:
  StrLen $2 "$INSTDIR\$1"
  IntCmp $2 ${LINE_PIECE} bad 0 bad
  ClearErrors
  Return
  bad:
  SetErrors
FunctionEnd
!macroend
!insertmacro CheckName ""
!insertmacro CheckName "un."

; Reads the next name of the file list open as $0 into $1 (a folder's name
; ends in "\"), skipping what is no name; sets the error flag at the list's
; end. Uses $2 to $4.
!macro ReadListedName un
Function ${un}ReadListedName
  next:
    Call ${un}ReadLine
    IfErrors end
    Call ${un}CheckName
    IfErrors next
    Return
  end:
  SetErrors
FunctionEnd
!macroend
!insertmacro ReadListedName ""
!insertmacro ReadListedName "un."

; --- The update: the earlier installation stays whole until the new one is ---
; It goes in stages, $UpdateStage:
;   ""        nothing of this run is moved aside: the folder is as it was;
;   "moving"  every file that goes (the installed list's) or is replaced (a
;             name of this package's list that is there) is moved aside into
;             PREVIOUS, a folder of $INSTDIR (the same volume: a move is a
;             rename), the journal naming each before it moves;
;   "writing" the new files are written, the package's list lying in
;             PREVIOUS beside the journal first: it names every file this run
;             writes, so that those the earlier version lacked go too.
; Then the new version is whole, and the journal's removal is the moment it
; counts: whatever fails before it undoes the update (UndoUpdate), and how is
; decided by what PREVIOUS records alone, so that an update that did not end
; (the session ended, the installer was stopped) is undone the same way by
; the next installer before it begins. Without a journal, what lies in
; PREVIOUS is left over from an update that ended (a file another program had
; mapped can be moved but not deleted), and goes.
; A file that another program holds cannot be moved: after a few seconds (a
; process that has just ended lets go of its files) what was moved goes back,
; and only then is the member asked to close that program and retry, so the
; installation is whole while the installer waits, also when it is never
; answered. Refused, or in a silent run, the installation fails with the
; earlier version as it was, and the Quorvex this run ended starts again.
!define PREVIOUS "quorvex-previous"
; A file that another program holds is tried this often, 200 ms apart (5 s:
; a process that has just ended lets go of its files).
!define HELD_TRIES 25
; Its first line is the run's tag; line N + 1 names the file moved to
; PREVIOUS\<tag>.N (a tag of its own per run: a leftover cannot meet it).
!define JOURNAL "moved.txt"
; The package's list, while the new files are written; renamed once the
; files it names are deleted again, so that a put-back that is itself cut
; short does not take the earlier files that are back already for new ones.
!define WRITTEN "written.txt"
!define WRITTEN_GONE "written-deleted.txt"

Var UpdateStage
Var RunTag
; How many lines of names the journal has; the journal while it is open.
Var Moved
Var Journal
; The name of the file that stays held while moving aside; "" when none did.
Var Held
; Why the update stops, for the member; empty while it goes on. 1 when a
; message box has told it already.
Var Refusal
Var RefusalShown
; Why PutBackPrevious could not put everything back; empty when all went.
Var NotPutBack

; Moves aside each file named in the list $5 that is there (a folder in a
; file's place stays: writing the file then fails). Stops with $Held at a file
; that stays held, and with $Refusal when the journal cannot be written. Uses
; $0 to $7.
Function MoveAsideListed
  ClearErrors
  FileOpen $0 $5 r
  ${If} ${Errors}
    StrCpy $Refusal "$5 cannot be read; the installed version is kept."
    Return
  ${EndIf}
  ${Do}
    Call ReadListedName
    ${If} ${Errors}
      ${ExitDo}
    ${EndIf}
    StrCpy $2 $1 1 -1
    ${If} $2 == "\"
    ${OrIf} ${FileExists} "$INSTDIR\$1\*.*"
    ${OrIfNot} ${FileExists} "$INSTDIR\$1"
      ${Continue}
    ${EndIf}
    IntOp $7 $Moved + 1
    ClearErrors
    FileWrite $Journal "$1$\r$\n"
    ${If} ${Errors}
      StrCpy $Refusal "$INSTDIR\${PREVIOUS}\${JOURNAL} cannot be written; the installed version is kept."
      ${ExitDo}
    ${EndIf}
    StrCpy $Moved $7
    StrCpy $6 0
    ${Do}
      ClearErrors
      Rename "$INSTDIR\$1" "$INSTDIR\${PREVIOUS}\$RunTag.$7"
      ${IfNot} ${Errors}
        ${ExitDo}
      ${EndIf}
      IntOp $6 $6 + 1
      ${If} $6 >= ${HELD_TRIES}
        StrCpy $Held $1
        ${ExitDo}
      ${EndIf}
      Sleep 200
    ${Loop}
  ${LoopUntil} $Held != ""
  FileClose $0
FunctionEnd

; The "moving" stage: a journal of its own, then the installed list's files
; and this package's. Ends with $Held or $Refusal set when it stopped short.
Function MoveAside
  StrCpy $UpdateStage "moving"
  StrCpy $Moved 0
  StrCpy $Held ""
  System::Call 'kernel32::GetTickCount() i .s'
  Pop $RunTag
  CreateDirectory "$INSTDIR\${PREVIOUS}"
  ClearErrors
  FileOpen $Journal "$INSTDIR\${PREVIOUS}\${JOURNAL}" w
  ${If} ${Errors}
    StrCpy $Journal ""
    StrCpy $Refusal "$INSTDIR cannot be written; the installed version is kept."
    Return
  ${EndIf}
  FileWrite $Journal "$RunTag$\r$\n"
  ${If} ${Errors}
    StrCpy $Refusal "$INSTDIR cannot be written; the installed version is kept."
    Return
  ${EndIf}
  ${If} ${FileExists} "$PLUGINSDIR\installed\${FILE_LIST}"
    StrCpy $5 "$PLUGINSDIR\installed\${FILE_LIST}"
    Call MoveAsideListed
  ${EndIf}
  ${If} $Held == ""
  ${AndIf} $Refusal == ""
    StrCpy $5 "$PLUGINSDIR\${FILE_LIST}"
    Call MoveAsideListed
  ${EndIf}
  FileClose $Journal
  StrCpy $Journal ""
FunctionEnd

; Deletes the file $INSTDIR\$1 (not a folder), waiting for a program that
; holds it. Uses $3.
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

; Deletes the files (not the folders) named in the list $5. Sets the error
; flag when the list cannot be read. Uses $0 to $4.
Function DeleteListedFiles
  ClearErrors
  FileOpen $0 $5 r
  IfErrors unread
  next:
    Call ReadListedName
    IfErrors listed
    StrCpy $2 $1 1 -1
    StrCmp $2 "\" next
    Call DeleteWritten
    Goto next
  listed:
  FileClose $0
  ClearErrors
  Return
  unread:
  SetErrors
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

; Puts back every file the journal names that is still in PREVIOUS, after
; deleting what lies at its name (written after the file was moved). A line
; that names no file of this folder is not followed. Sets $NotPutBack to why
; one did not go back. Uses $0 to $8.
Function PutBackJournal
  ClearErrors
  FileOpen $0 "$INSTDIR\${PREVIOUS}\${JOURNAL}" r
  ${If} ${Errors}
    StrCpy $NotPutBack "$INSTDIR\${PREVIOUS}\${JOURNAL} cannot be read."
    Return
  ${EndIf}
  ; The tag is a number: the moved files' names are made of it. A journal
  ; without one was cut short before anything moved.
  ClearErrors
  FileRead $0 $7
  ${If} ${Errors}
    FileClose $0
    Return
  ${EndIf}
  !insertmacro TrimLineEnd $7
  IntOp $8 $7 + 0
  ${If} $8 != $7
    StrCpy $NotPutBack "$INSTDIR\${PREVIOUS}\${JOURNAL} is not an installer's journal."
    FileClose $0
    Return
  ${EndIf}
  StrCpy $6 0
  ${Do}
    Call ReadLine
    ${If} ${Errors}
      ${ExitDo}
    ${EndIf}
    IntOp $6 $6 + 1
    ; A folder's name is no moved file's.
    StrCpy $2 $1 1 -1
    ${If} $2 == "\"
      SetErrors
    ${Else}
      Call CheckName
    ${EndIf}
    ${If} ${Errors}
      IntOp $8 $6 + 1
      DetailPrint "Line $8 of $INSTDIR\${PREVIOUS}\${JOURNAL} names no file of $INSTDIR: $1"
      ${If} $NotPutBack == ""
        StrCpy $NotPutBack "Line $8 of $INSTDIR\${PREVIOUS}\${JOURNAL} names no file of $INSTDIR; it was not followed."
      ${EndIf}
      ${Continue}
    ${EndIf}
    ${IfNot} ${FileExists} "$INSTDIR\${PREVIOUS}\$7.$6"
      ${Continue}
    ${EndIf}
    Call DeleteWritten
    ClearErrors
    Rename "$INSTDIR\${PREVIOUS}\$7.$6" "$INSTDIR\$1"
    ${If} ${Errors}
      DetailPrint "$INSTDIR\$1 could not be put back; it is in $INSTDIR\${PREVIOUS}\$7.$6"
      ${If} $NotPutBack == ""
        StrCpy $NotPutBack "$INSTDIR\$1 could not be put back: another program may be using the file in its place."
      ${EndIf}
    ${EndIf}
  ${Loop}
  FileClose $0
FunctionEnd

; Undoes the update that PREVIOUS records (its journal, and the list of what
; it wrote once it wrote): what it wrote goes, what it moved aside comes
; back, the folders it made go when empty. When all went back the record
; goes, its removal first; else $NotPutBack says why, and nothing in PREVIOUS
; is deleted: it is what the earlier version has left. Uses $0 to $8.
Function PutBackPrevious
  StrCpy $NotPutBack ""
  ; File leaves the installer in the last folder it wrote, which Windows
  ; would not remove.
  SetOutPath "$INSTDIR"
  ${If} ${FileExists} "$INSTDIR\${PREVIOUS}\${WRITTEN}"
    StrCpy $5 "$INSTDIR\${PREVIOUS}\${WRITTEN}"
    Call DeleteListedFiles
    ${If} ${Errors}
      StrCpy $NotPutBack "$INSTDIR\${PREVIOUS}\${WRITTEN} cannot be read."
      Return
    ${EndIf}
    ClearErrors
    Rename "$INSTDIR\${PREVIOUS}\${WRITTEN}" "$INSTDIR\${PREVIOUS}\${WRITTEN_GONE}"
    ${If} ${Errors}
      StrCpy $NotPutBack "$INSTDIR\${PREVIOUS}\${WRITTEN} cannot be renamed."
      Return
    ${EndIf}
  ${EndIf}
  Call PutBackJournal
  StrCmp $NotPutBack "" 0 done
  StrCpy $5 "$INSTDIR\${PREVIOUS}\${WRITTEN_GONE}"
  Call RemoveEmptyListedFolders
  ClearErrors
  Delete "$INSTDIR\${PREVIOUS}\${JOURNAL}"
  ${If} ${Errors}
    StrCpy $NotPutBack "$INSTDIR\${PREVIOUS}\${JOURNAL} cannot be deleted."
    Goto done
  ${EndIf}
  RMDir /r "$INSTDIR\${PREVIOUS}"
  done:
FunctionEnd

; Undoes what this run has done of the update, whatever stage it stands at
; (nothing before "moving"). When something cannot be put back, $Refusal
; says so as well. Uses $0 to $8.
Function UndoUpdate
  StrCmp $UpdateStage "" done
  ${If} $Journal != ""
    FileClose $Journal
    StrCpy $Journal ""
  ${EndIf}
  Call PutBackPrevious
  StrCpy $UpdateStage ""
  ${If} $NotPutBack != ""
    ${If} $Refusal != ""
      StrCpy $Refusal "$Refusal$\r$\n$\r$\n"
    ${EndIf}
    StrCpy $Refusal "$Refusal$NotPutBack$\r$\n$\r$\nThe earlier version's files are kept in $INSTDIR\${PREVIOUS}. Run the installer again once that program has ended."
    StrCpy $RefusalShown 0
  ${EndIf}
  done:
FunctionEnd

; Ends the installation with $Refusal: what was moved aside goes back, and
; the Quorvex this run ended starts again at once. The page's status line
; holds only the start of a long text: a run with a window says it whole.
Function GiveUp
  Call UndoUpdate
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
  ${If} $UpdateStage != ""
    StrCpy $Refusal ""
    Call UndoUpdate
    ${If} $Refusal != ""
      MessageBox MB_OK|MB_ICONSTOP "$Refusal" /SD IDOK
    ${EndIf}
  ${EndIf}
  Call StartEndedQuorvex
FunctionEnd

Section "Quorvex" SecMain
  SetShellVarContext current
  InitPluginsDir
  StrCpy $EndedRunning 0
  StrCpy $UpdateStage ""
  StrCpy $Journal ""
  StrCpy $Refusal ""
  StrCpy $RefusalShown 0

  ; 1. Nothing of the folder runs while its files change. Replacing a
  ; running Quorvex goes on without a click; it starts again.
  Call EndRunningQuorvex
  ${If} $EndedRunning == 1
    SetAutoClose true
  ${EndIf}

  ; 2. An update that did not end is undone first; what cannot be undone
  ; stays, and the installer stops.
  ${If} ${FileExists} "$INSTDIR\${PREVIOUS}\${JOURNAL}"
    Call PutBackPrevious
    ${If} $NotPutBack != ""
      StrCpy $Refusal "An earlier update of $INSTDIR did not end, and its files cannot be put back: $NotPutBack$\r$\n$\r$\nThey are kept in $INSTDIR\${PREVIOUS}."
      Call GiveUp
    ${EndIf}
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
  ${If} ${FileExists} "$INSTDIR\${FILE_LIST}"
    ClearErrors
    CopyFiles /SILENT "$INSTDIR\${FILE_LIST}" "$PLUGINSDIR\installed"
    ${If} ${Errors}
      StrCpy $Refusal "$INSTDIR\${FILE_LIST} cannot be read; the installed version is kept."
      Call GiveUp
    ${EndIf}
  ${EndIf}
  File "/oname=$PLUGINSDIR\${FILE_LIST}" "${SOURCE_DIR}\${FILE_LIST}"

  ; 3. Move aside. A held file: what was moved goes back before the member
  ; is asked, and Retry starts the moves again.
  ${Do}
    Call MoveAside
    ${If} $Held == ""
    ${AndIf} $Refusal == ""
      ${ExitDo}
    ${EndIf}
    Call UndoUpdate
    ${If} $Refusal != ""
      Call GiveUp
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "$INSTDIR\$Held cannot be replaced: another program may be using it.$\r$\n$\r$\nClose that program, then choose Retry. Cancel keeps the installed version." \
      /SD IDCANCEL IDRETRY retry
    StrCpy $Refusal "$INSTDIR\$Held is in use by another program; the installed version is kept."
    StrCpy $RefusalShown 1
    Call GiveUp
    retry:
    ; A Quorvex started while the box waited is ended too, and started again.
    Call EndRunningQuorvex
  ${Loop}

  ; 4. Write the new version, its list beside the journal first.
  StrCpy $UpdateStage "writing"
  ; A file that cannot be written is skipped with the error flag set, and the
  ; installation gives up at once (not only when the member closes the page).
  SetOverwrite try
  ; Written under another name and renamed whole: a list cut short could
  ; name a file of the member's by a piece of a name.
  ClearErrors
  File "/oname=$INSTDIR\${PREVIOUS}\${WRITTEN}.part" "${SOURCE_DIR}\${FILE_LIST}"
  ${IfNot} ${Errors}
    Rename "$INSTDIR\${PREVIOUS}\${WRITTEN}.part" "$INSTDIR\${PREVIOUS}\${WRITTEN}"
  ${EndIf}
  ${If} ${Errors}
    StrCpy $Refusal "$INSTDIR cannot be written; the installed version is kept."
    Call GiveUp
  ${EndIf}
  SetOutPath "$INSTDIR"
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

  ; 5. The new version is whole: the journal goes, and from then on nothing
  ; of the earlier version stays. A file that cannot be deleted now is
  ; removed by the next run.
  ClearErrors
  Delete "$INSTDIR\${PREVIOUS}\${JOURNAL}"
  ${If} ${Errors}
    StrCpy $Refusal "$INSTDIR\${PREVIOUS}\${JOURNAL} cannot be deleted; the installed version is kept."
    Call GiveUp
  ${EndIf}
  StrCpy $UpdateStage ""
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
