; Quorvex_Setup.exe: installs the program folder (quorvex.exe, its DLLs and
; data/ with app.so, the user interface's assets and the service program) for
; the current user, without administrator rights, into
; %LOCALAPPDATA%\Programs\Quorvex, with a Start-menu entry and an uninstaller.
; A running Quorvex is ended first, the way the product's own exit ends it.
; The member's data under %APPDATA%\Quorvex is never touched.
;
;   makensis -DSOURCE_DIR=<program folder> -DICON=<quorvex.ico> -DOUTPUT=<Quorvex_Setup.exe>
;            -DVERSION=<x.y.z> quorvex.nsi
; Runs silently with /S.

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

Name "${PRODUCT}"
OutFile "${OUTPUT}"
InstallDir "$LOCALAPPDATA\Programs\Quorvex"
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
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Ends a running Quorvex of this folder: "quorvex.exe --exit" hands the exit to
; the running instance, which removes its tray icon, ends the service processes
; and ends itself; the service programs are ended as the product's exit ends
; them (taskkill). The program file can be written again once the process has
; gone; after 15 s the process is ended outright.
!macro EndRunningQuorvex un
Function ${un}EndRunningQuorvex
  IfFileExists "$INSTDIR\quorvex.exe" 0 done
  ExecWait '"$INSTDIR\quorvex.exe" --exit'
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM quorvex_daemon.exe'
  Pop $0
  StrCpy $1 0
  wait:
    ClearErrors
    FileOpen $0 "$INSTDIR\quorvex.exe" a
    ${IfNot} ${Errors}
      FileClose $0
      Goto done
    ${EndIf}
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

; Removes what an installation puts into the folder, and nothing else: the
; folder may have been chosen on the command line (/D=).
!macro RemoveProgramFiles
  RMDir /r "$INSTDIR\data"
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\styles"
  RMDir /r "$INSTDIR\tls"
  RMDir /r "$INSTDIR\imageformats"
  Delete "$INSTDIR\*.dll"
  Delete "$INSTDIR\quorvex.exe"
  Delete "$INSTDIR\Uninstall.exe"
!macroend

Section "Quorvex" SecMain
  SetShellVarContext current
  Call EndRunningQuorvex
  ; An earlier installation is replaced whole: no file of another version stays.
  !insertmacro RemoveProgramFiles
  SetOutPath "$INSTDIR"
  File /r "${SOURCE_DIR}\*.*"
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
  !insertmacro RemoveProgramFiles
  RMDir "$INSTDIR"
SectionEnd
