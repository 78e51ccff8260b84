; The Windows installer of veltrane-host: per user without elevation, or for
; every user of the machine.
;
;   makensis -WX -DVERSION=<x.y.z> -DPROGRAM=<veltrane-host.exe> -DOUTFILE=<setup.exe>
;            -DMANIFESTS=<folder of the machine-wide host manifests>
;            [-DSIGN=<command, %1 the file to sign in place>] installer/veltrane-host.nsi
;
; installer/build.cmake runs this for the build's `installer` target.
;
; Per user (the default): the installer puts the program into
; %LOCALAPPDATA%\Programs\Veltrane (or the folder of /D=), registers it with
; Chrome and Firefox by its own -install (whose lines show in the details
; list), optionally primes the firewall, and writes uninstall.exe and the
; per-user Apps & features entry.
;
; For all users (/ALLUSERS, or the choice on the first page): the same in
; %ProgramFiles%\Veltrane, with administrator rights, which it asks for only
; in this mode. It writes the machine-wide host manifests of the build (their
; "path" is the program's file name, which the browsers take relative to the
; manifest's folder) and points the browsers' HKLM keys at them itself; the
; program's -install is per user and does not run. The Apps & features entry
; is under HKLM, and a Windows Firewall rule lets LAN peers reach the program
; on private networks (instead of priming). Nothing goes to HKCU. The
; uninstaller knows this mode by the HKLM entry naming its folder.
;
; Exit codes: 0 installed, 1 cancelled, 2 failed. A failure undoes every step:
; a fresh install leaves nothing behind, an upgrade leaves the previous
; installation as it was, working and registered. To get there, nothing of
; the previous installation is overwritten: the new program and uninstaller
; are written beside it as *.new, the old ones are renamed aside as *.old
; (Windows lets a running program be renamed, not overwritten), the
; manifests and the browsers' registry values are saved first, and the
; Apps & features entry is written last.
;
; Switches: /S silent; /D=<folder> install there (last, unquoted);
; /PRIMEFIREWALL with /S: prime the firewall as the interactive install does;
; /ALLUSERS for every user of the machine.

Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma
; No file dates in the installer: the same program gives the same bytes.
SetDateSave off

!ifndef VERSION | PROGRAM | OUTFILE | MANIFESTS
  !error "define VERSION, PROGRAM, OUTFILE and MANIFESTS (see the head of this file)"
!endif

!ifdef SIGN
  !finalize '${SIGN}'
  !uninstfinalize '${SIGN}'
!endif

!include LogicLib.nsh
!include FileFunc.nsh
!include MUI2.nsh
!include nsDialogs.nsh

!define PRODUCT "Veltrane"
!define PUBLISHER "Sorvani"
!define HOST_NAME "com.sorvani.veltrane"
!define PROGRAM_NAME "veltrane-host.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${HOST_NAME}"
!define CHROME_KEY "Software\Google\Chrome\NativeMessagingHosts\${HOST_NAME}"
!define FIREFOX_KEY "Software\Mozilla\NativeMessagingHosts\${HOST_NAME}"
!define CHROME_MANIFEST "chrome-host-manifest.json"
!define FIREFOX_MANIFEST "firefox-host-manifest.json"
!define FIREWALL_RULE "Veltrane LAN relay"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; No InstallDir: .onInit sets $INSTDIR by the mode, so that an $INSTDIR set
; before it came from /D=.
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

; The details list stays on screen when the work ends, so the user sees what
; -install and -uninstall said.
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_NOAUTOCLOSE
!define MUI_UNFINISHPAGE_NOAUTOCLOSE
Var FinishText    ; for this user or for all users
!define MUI_FINISHPAGE_TEXT "$FinishText"
Page custom ModePage ModePageLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_UNPAGE_FINISH
!insertmacro MUI_LANGUAGE "English"

; ---- Shared by the installer and the uninstaller ---------------------------

; Removes the file $R9; a file that can't be deleted (a running program) is
; moved into the temporary folder instead, which Windows lets happen.
; The file may still exist afterwards. Uses $R8.
!macro DISCARD_FUNCTION prefix
Function ${prefix}Discard
  Delete $R9
  ${If} ${FileExists} $R9
    GetTempFileName $R8
    Delete $R8
    Rename $R9 $R8
  ${EndIf}
FunctionEnd
!macroend
!insertmacro DISCARD_FUNCTION ""
!insertmacro DISCARD_FUNCTION "un."

; Discards $R7\veltrane-host.exe.old*, the programs that upgrades set aside
; while they were running. Uses $R6, $R8, $R9.
!macro DISCARD_OLD_FUNCTION prefix
Function ${prefix}DiscardOldPrograms
  FindFirst $R6 $R9 "$R7\${PROGRAM_NAME}.old*"
  ${DoWhile} $R9 != ""
    StrCpy $R9 "$R7\$R9"
    Call ${prefix}Discard
    FindNext $R6 $R9
  ${Loop}
  FindClose $R6
FunctionEnd
!macroend
!insertmacro DISCARD_OLD_FUNCTION ""
!insertmacro DISCARD_OLD_FUNCTION "un."

Var AllUsers      ; 1: for every user of the machine (SHCTX is HKLM)

; Sets $0 to 1 when this process has administrator rights (elevated), else 0.
!macro IS_ADMIN_FUNCTION prefix
Function ${prefix}IsAdmin
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 == "Admin"
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
FunctionEnd
!macroend
!insertmacro IS_ADMIN_FUNCTION ""
!insertmacro IS_ADMIN_FUNCTION "un."

; Starts this program again with administrator rights (Windows asks the
; user) and the parameters $R0, waits for it, and sets $R1 to its exit code,
; or to "cancelled" when the user refused, or "" when it could not start.
; Uses $0 to $3.
!macro RUN_ELEVATED_FUNCTION prefix
Function ${prefix}RunElevated
  StrCpy $R1 ""
  ; SHELLEXECUTEINFOW with the padding of 64-bit Windows written out;
  ; SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC, SW_SHOWNORMAL.
  System::Call '*(i 112, i 0x140, p $HWNDPARENT, w "runas", w "$EXEPATH", w R0, p 0, i 1, i 0, p 0, p 0, p 0, p 0, i 0, i 0, p 0, p 0) p .r0'
  System::Call 'shell32::ShellExecuteExW(p r0) i .r1 ?e'
  Pop $2
  ${If} $1 == 0
    ${If} $2 == 1223 ; ERROR_CANCELLED
      StrCpy $R1 "cancelled"
    ${EndIf}
  ${Else}
    System::Call '*$0(i, i, p, p, p, p, p, i, i, p, p, p, p, i, i, p, p .r3)'
    System::Call 'kernel32::WaitForSingleObject(p r3, i -1)'
    System::Call 'kernel32::GetExitCodeProcess(p r3, *i .r1) i .r2'
    System::Call 'kernel32::CloseHandle(p r3)'
    ${If} $2 != 0
      StrCpy $R1 $1
    ${EndIf}
  ${EndIf}
  System::Free $0
FunctionEnd
!macroend
!insertmacro RUN_ELEVATED_FUNCTION ""
!insertmacro RUN_ELEVATED_FUNCTION "un."

; The firewall rule for the program $R0: removed (all rules of that name
; for that program), or added: inbound TCP, private networks only. netsh's
; outcome is shown and otherwise ignored: without the Windows Firewall
; service there is no rule to make or remove. Uses $0.
!macro FIREWALL_FUNCTIONS prefix
Function ${prefix}RemoveFirewallRule
  StrCpy $0 '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE}" program="$R0"'
  DetailPrint $0
  nsExec::ExecToLog $0
  Pop $0
FunctionEnd
!macroend
!insertmacro FIREWALL_FUNCTIONS ""
!insertmacro FIREWALL_FUNCTIONS "un."

Function AddFirewallRule
  StrCpy $0 '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow program="$R0" protocol=TCP profile=private'
  DetailPrint $0
  nsExec::ExecToLog $0
  Pop $0
FunctionEnd

; ---- Installer --------------------------------------------------------------

Var OldDir        ; folder of the installed version, from its Apps & features entry
Var OldVersion
Var OldSize
Var HadEntry      ; 1: the Apps & features entry existed before
Var MadeFrom      ; the outermost folder this run created; empty: $INSTDIR existed
Var ProgramBackup ; where the previous program was renamed to; empty: none
Var UninstBackup
Var Placed        ; 1: the new program and uninstaller are in place
Var Registering   ; 1: -install ran, the browser keys and manifests may have changed
Var ChromeWas     ; the browsers' registry values before -install
Var ChromeHad
Var FirefoxWas
Var FirefoxHad
Var EntryWritten  ; 1: the Apps & features entry was (partly) written
Var DirGiven      ; the folder of /D=, or empty
Var AllUsersAsked ; 1: /ALLUSERS was given
Var Root          ; HKCU or HKLM, as SHCTX is, for messages
Var ModeForMe     ; the choices of the first page
Var ModeForAll

; Per user: SHCTX is HKCU, the folder %LOCALAPPDATA%\Programs\Veltrane or
; where the installed version is (unless /D= said otherwise).
Function ForMe
  StrCpy $AllUsers 0
  StrCpy $Root HKCU
  SetShellVarContext current
  StrCpy $FinishText "${PRODUCT} ${VERSION} is installed and registered with Chrome and Firefox for this user. The Sorvani extension starts it when it needs it."
  ${If} $DirGiven == ""
    ReadRegStr $INSTDIR SHCTX "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $INSTDIR == ""
      StrCpy $INSTDIR "$LOCALAPPDATA\Programs\${PRODUCT}"
    ${EndIf}
  ${EndIf}
FunctionEnd

; For all users: SHCTX is HKLM, the folder %ProgramFiles%\Veltrane or where
; the installed version is (unless /D= said otherwise).
Function ForAll
  StrCpy $AllUsers 1
  StrCpy $Root HKLM
  SetShellVarContext all
  StrCpy $FinishText "${PRODUCT} ${VERSION} is installed and registered with Chrome and Firefox for all users of this computer. The Sorvani extension starts it when it needs it."
  ${If} $DirGiven == ""
    ReadRegStr $INSTDIR SHCTX "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $INSTDIR == ""
      StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
    ${EndIf}
  ${EndIf}
FunctionEnd

; Runs this installer again for all users with administrator rights, and
; ends with its exit code. Returns when the user refused (exit code 1 is
; set) or it could not start (2).
Function InstallElevated
  ${GetParameters} $R0
  ${If} $AllUsersAsked != 1
    StrCpy $R0 "$R0 /ALLUSERS"
  ${EndIf}
  ${If} $DirGiven != ""
    StrCpy $R0 "$R0 /D=$DirGiven"
  ${EndIf}
  HideWindow
  Call RunElevated
  ${If} $R1 == "cancelled"
    SetErrorLevel 1
  ${ElseIf} $R1 == ""
    SetErrorLevel 2
  ${Else}
    SetErrorLevel $R1
    Quit
  ${EndIf}
  BringToFront
FunctionEnd

Function .onInit
  StrCpy $DirGiven $INSTDIR
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/ALLUSERS" $1
  ${If} ${Errors}
    Call ForMe
    Return
  ${EndIf}
  StrCpy $AllUsersAsked 1
  Call IsAdmin
  ${If} $0 != 1
    Call InstallElevated
    Quit
  ${EndIf}
  Call ForAll
FunctionEnd

; The first page: for this user or for all users. Not shown with /ALLUSERS.
Function ModePage
  ${If} $AllUsersAsked == 1
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Choose Users" "Choose for whom to install ${PRODUCT}."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateRadioButton} 0 10u 100% 12u "Only for &me"
  Pop $ModeForMe
  ${NSD_CreateLabel} 12u 24u -12u 20u "In your own folders; needs no administrator rights."
  Pop $0
  ${NSD_CreateRadioButton} 0 54u 100% 12u "For &all users of this computer"
  Pop $ModeForAll
  ${NSD_CreateLabel} 12u 68u -12u 20u "In Program Files, with a Windows Firewall rule for private networks; needs administrator rights."
  Pop $0
  ${If} $AllUsers == 1
    ${NSD_Check} $ModeForAll
  ${Else}
    ${NSD_Check} $ModeForMe
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function ModePageLeave
  ${NSD_GetState} $ModeForAll $0
  ${If} $0 != ${BST_CHECKED}
    ${If} $AllUsers == 1
      Call ForMe
    ${EndIf}
    Return
  ${EndIf}
  ${If} $AllUsers == 1
    Return
  ${EndIf}
  Call IsAdmin
  ${If} $0 != 1
    Call InstallElevated
    ; Refused or failed: the choice stays open.
    Abort
  ${EndIf}
  Call ForAll
FunctionEnd

; Sets $MadeFrom to the outermost missing folder on the way to $INSTDIR.
Function FindMissingFolders
  StrCpy $MadeFrom ""
  StrCpy $0 $INSTDIR
  ${DoUntil} ${FileExists} "$0\*.*"
    StrCpy $MadeFrom $0
    ${GetParent} $0 $1
    ${If} $1 == ""
    ${OrIf} $1 == $0
      ${Break}
    ${EndIf}
    StrCpy $0 $1
  ${Loop}
FunctionEnd

; Sets $R1 to a name beside the file $R0 that is free for it to be renamed to
; ($R0.old, or .old1 to .old9 when earlier ones hold programs still running),
; or to "" when there is none.
Function FreeBackupName
  StrCpy $R1 "$R0.old"
  StrCpy $R2 0
  ${Do}
    StrCpy $R9 $R1
    Call Discard
    ${IfNot} ${FileExists} $R1
      Return
    ${EndIf}
    IntOp $R2 $R2 + 1
    ${If} $R2 > 9
      StrCpy $R1 ""
      Return
    ${EndIf}
    StrCpy $R1 "$R0.old$R2"
  ${Loop}
FunctionEnd

; Puts $R0.new in the place of $R0, renaming a present $R0 aside first; $R1
; is set to where it went ("" when there was none). Sets the error flag when
; a step fails, with $R0 as before.
Function PlaceNew
  StrCpy $R1 ""
  ClearErrors
  ${If} ${FileExists} $R0
    Call FreeBackupName
    ${If} $R1 == ""
      SetErrors
      Return
    ${EndIf}
    Rename $R0 $R1
    ${If} ${Errors}
    ${OrIf} ${FileExists} $R0
      StrCpy $R1 ""
      SetErrors
      Return
    ${EndIf}
  ${EndIf}
  Rename "$R0.new" $R0
  ${If} ${Errors}
  ${OrIfNot} ${FileExists} $R0
    ${If} $R1 != ""
      Rename $R1 $R0
    ${EndIf}
    StrCpy $R1 ""
    SetErrors
  ${EndIf}
FunctionEnd

; $R0 back from $R1 ("" when there was nothing to keep).
Function PutBack
  Delete $R0
  ${If} $R1 != ""
    Rename $R1 $R0
  ${EndIf}
FunctionEnd

; Writes the Apps & features entry (under SHCTX) for the folder $R0, the
; version $R1 and the size $R2 (KiB). Sets the error flag when a value can't be written.
Function WriteEntry
  ClearErrors
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" $R1
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$R0\${PROGRAM_NAME}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" $R0
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$R0\${UNINSTALLER}"'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$R0\${UNINSTALLER}" /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $R2
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
FunctionEnd

; Adds the size of the file $R9 (bytes) to $R2.
Function AddFileSize
  ClearErrors
  FileOpen $R8 $R9 r
  ${IfNot} ${Errors}
    FileSeek $R8 0 END $R7
    FileClose $R8
    IntOp $R2 $R2 + $R7
  ${EndIf}
FunctionEnd

; Copies the manifest $R0 (a path) to $R0.old, or removes a stale copy when
; there is no manifest file.
Function SaveManifest
  Delete "$R0.old"
  ${If} ${FileExists} $R0
  ${AndIfNot} ${FileExists} "$R0\*.*"
    CopyFiles /SILENT /FILESONLY $R0 "$R0.old"
  ${EndIf}
FunctionEnd

; Puts the manifest $R0 back as SaveManifest found it.
Function RestoreManifest
  Delete $R0
  ${If} ${FileExists} "$R0.old"
    Rename "$R0.old" $R0
  ${EndIf}
FunctionEnd

; Sets the default value of the registry key $R0 (under SHCTX) back to $R1,
; or removes it when $R2 is 0 (and the key, when that leaves it empty).
Function RestoreBrowserKey
  ${If} $R2 == 1
    WriteRegStr SHCTX $R0 "" $R1
  ${Else}
    DeleteRegValue SHCTX $R0 ""
    DeleteRegKey /ifempty SHCTX $R0
  ${EndIf}
FunctionEnd

; Undoes what this run did, last step first.
Function Undo
  DetailPrint "Undoing the installation"
  ; Out of the folders that may have to go.
  SetOutPath $TEMP
  ${If} $EntryWritten == 1
    ${If} $HadEntry == 1
      StrCpy $R0 $OldDir
      StrCpy $R1 $OldVersion
      StrCpy $R2 $OldSize
      Call WriteEntry
    ${Else}
      DeleteRegKey SHCTX "${UNINSTALL_KEY}"
    ${EndIf}
  ${EndIf}
  ${If} $Registering == 1
    StrCpy $R0 "${CHROME_KEY}"
    StrCpy $R1 $ChromeWas
    StrCpy $R2 $ChromeHad
    Call RestoreBrowserKey
    StrCpy $R0 "${FIREFOX_KEY}"
    StrCpy $R1 $FirefoxWas
    StrCpy $R2 $FirefoxHad
    Call RestoreBrowserKey
    StrCpy $R0 "$INSTDIR\${CHROME_MANIFEST}"
    Call RestoreManifest
    StrCpy $R0 "$INSTDIR\${FIREFOX_MANIFEST}"
    Call RestoreManifest
  ${EndIf}
  ${If} $Placed == 1
    StrCpy $R0 "$INSTDIR\${UNINSTALLER}"
    StrCpy $R1 $UninstBackup
    Call PutBack
    StrCpy $R0 "$INSTDIR\${PROGRAM_NAME}"
    StrCpy $R1 $ProgramBackup
    Call PutBack
  ${EndIf}
  Delete "$INSTDIR\${PROGRAM_NAME}.new"
  Delete "$INSTDIR\${UNINSTALLER}.new"
  ; The folders this run made, if empty, from the inside out.
  ${If} $MadeFrom != ""
    StrCpy $0 $INSTDIR
    ${Do}
      RMDir $0
      ${If} $0 == $MadeFrom
        ${Break}
      ${EndIf}
      ${GetParent} $0 $0
    ${LoopUntil} $0 == ""
  ${EndIf}
FunctionEnd

!macro FAIL text
  DetailPrint "${text}"
  Call Undo
  SetErrorLevel 2
  Abort "${text}"
!macroend

; Removes the installation in $OldDir, which this run moved elsewhere: its
; registration already points here, so only its files go.
Function RemoveMovedInstallation
  DetailPrint "Removing the installation in $OldDir"
  Delete "$OldDir\${CHROME_MANIFEST}"
  Delete "$OldDir\${FIREFOX_MANIFEST}"
  Delete "$OldDir\${UNINSTALLER}"
  StrCpy $R9 "$OldDir\${PROGRAM_NAME}"
  Call Discard
  StrCpy $R7 $OldDir
  Call DiscardOldPrograms
  ${If} $AllUsers == 1
    StrCpy $R0 "$OldDir\${PROGRAM_NAME}"
    Call RemoveFirewallRule
  ${EndIf}
  RMDir $OldDir
  ${If} ${FileExists} "$OldDir\*.*"
    DetailPrint "Left in place: $OldDir (it holds other files)"
  ${EndIf}
FunctionEnd

; Unless silent without /PRIMEFIREWALL: a brief LAN listener.
Function PrimeFirewall
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PRIMEFIREWALL" $1
  ${If} ${Silent}
  ${AndIf} ${Errors}
    Return
  ${EndIf}
  DetailPrint '"$INSTDIR\${PROGRAM_NAME}" -prime-firewall -prime-seconds 1'
  nsExec::ExecToLog '"$INSTDIR\${PROGRAM_NAME}" -prime-firewall -prime-seconds 1'
  Pop $0
FunctionEnd

; For all users: the build's manifest of `browser` into $INSTDIR as
; `manifest`, and the browser's HKLM key pointing at it; the lines tell it as
; -install does.
!macro REGISTER_FOR_ALL browser manifest key
  ClearErrors
  SetDetailsPrint none
  File "/oname=${manifest}" "${MANIFESTS}\${manifest}"
  SetDetailsPrint both
  ${If} ${Errors}
    !insertmacro FAIL "Cannot write $INSTDIR\${manifest}"
  ${EndIf}
  DetailPrint "wrote    $INSTDIR\${manifest} (${browser})"
  WriteRegStr SHCTX "${key}" "" "$INSTDIR\${manifest}"
  ${If} ${Errors}
    !insertmacro FAIL "Cannot write the registry key HKLM\${key}"
  ${EndIf}
  DetailPrint "registry HKLM\${key} = $INSTDIR\${manifest}"
!macroend

Section "${PRODUCT}"
  SectionIn RO
  ; A file that can't be written is an error to check, never a question.
  SetOverwrite try
  ; The same folder compares equal however it was written.
  ${If} ${FileExists} "$INSTDIR\*.*"
    GetFullPathName $INSTDIR $INSTDIR
  ${EndIf}

  ; The installed version, if any.
  StrCpy $HadEntry 0
  ClearErrors
  ReadRegStr $OldDir SHCTX "${UNINSTALL_KEY}" "InstallLocation"
  ${IfNot} ${Errors}
    StrCpy $HadEntry 1
    ReadRegStr $OldVersion SHCTX "${UNINSTALL_KEY}" "DisplayVersion"
    ReadRegDWORD $OldSize SHCTX "${UNINSTALL_KEY}" "EstimatedSize"
    ${If} $OldDir != ""
    ${AndIf} ${FileExists} "$OldDir\*.*"
      GetFullPathName $OldDir $OldDir
    ${EndIf}
  ${EndIf}
  ${If} $OldVersion != ""
    DetailPrint "Installed: ${PRODUCT} $OldVersion in $OldDir"
  ${EndIf}

  ; The new files, beside the ones they replace.
  Call FindMissingFolders
  ClearErrors
  CreateDirectory $INSTDIR
  ${If} ${Errors}
  ${OrIfNot} ${FileExists} "$INSTDIR\*.*"
    !insertmacro FAIL "Cannot create the folder $INSTDIR"
  ${EndIf}
  SetOutPath $INSTDIR
  Delete "${PROGRAM_NAME}.new"
  Delete "${UNINSTALLER}.new"
  ClearErrors
  File "/oname=${PROGRAM_NAME}.new" "${PROGRAM}"
  ${If} ${Errors}
  ${OrIfNot} ${FileExists} "$INSTDIR\${PROGRAM_NAME}.new"
    !insertmacro FAIL "Cannot write $INSTDIR\${PROGRAM_NAME}.new"
  ${EndIf}
  ClearErrors
  WriteUninstaller "$INSTDIR\${UNINSTALLER}.new"
  ${If} ${Errors}
  ${OrIfNot} ${FileExists} "$INSTDIR\${UNINSTALLER}.new"
    !insertmacro FAIL "Cannot write $INSTDIR\${UNINSTALLER}.new"
  ${EndIf}

  ; In their places; the previous ones are kept aside until the end.
  StrCpy $R0 "$INSTDIR\${PROGRAM_NAME}"
  Call PlaceNew
  ${If} ${Errors}
    !insertmacro FAIL "Cannot replace $INSTDIR\${PROGRAM_NAME} (is it open in another program?)"
  ${EndIf}
  StrCpy $ProgramBackup $R1
  StrCpy $Placed 1
  StrCpy $R0 "$INSTDIR\${UNINSTALLER}"
  Call PlaceNew
  ${If} ${Errors}
    !insertmacro FAIL "Cannot replace $INSTDIR\${UNINSTALLER}"
  ${EndIf}
  StrCpy $UninstBackup $R1

  ; The browsers' registration.
  ClearErrors
  ReadRegStr $ChromeWas SHCTX "${CHROME_KEY}" ""
  ${If} ${Errors}
    StrCpy $ChromeHad 0
  ${Else}
    StrCpy $ChromeHad 1
  ${EndIf}
  ClearErrors
  ReadRegStr $FirefoxWas SHCTX "${FIREFOX_KEY}" ""
  ${If} ${Errors}
    StrCpy $FirefoxHad 0
  ${Else}
    StrCpy $FirefoxHad 1
  ${EndIf}
  StrCpy $R0 "$INSTDIR\${CHROME_MANIFEST}"
  Call SaveManifest
  StrCpy $R0 "$INSTDIR\${FIREFOX_MANIFEST}"
  Call SaveManifest
  StrCpy $Registering 1
  ${If} $AllUsers == 1
    !insertmacro REGISTER_FOR_ALL chrome "${CHROME_MANIFEST}" "${CHROME_KEY}"
    !insertmacro REGISTER_FOR_ALL firefox "${FIREFOX_MANIFEST}" "${FIREFOX_KEY}"
  ${Else}
    ; Per user, as the program itself does it.
    DetailPrint '"$INSTDIR\${PROGRAM_NAME}" -install'
    nsExec::ExecToLog '"$INSTDIR\${PROGRAM_NAME}" -install'
    Pop $0
    ${If} $0 != 0
      !insertmacro FAIL "Registration with the browsers failed (exit code $0)"
    ${EndIf}
  ${EndIf}

  ; The Apps & features entry, last: once it is written, this version is
  ; the installed one.
  StrCpy $R2 0
  StrCpy $R9 "$INSTDIR\${PROGRAM_NAME}"
  Call AddFileSize
  StrCpy $R9 "$INSTDIR\${UNINSTALLER}"
  Call AddFileSize
  StrCpy $R9 "$INSTDIR\${CHROME_MANIFEST}"
  Call AddFileSize
  StrCpy $R9 "$INSTDIR\${FIREFOX_MANIFEST}"
  Call AddFileSize
  IntOp $R2 $R2 + 1023
  IntOp $R2 $R2 / 1024
  StrCpy $R0 $INSTDIR
  StrCpy $R1 "${VERSION}"
  StrCpy $EntryWritten 1
  Call WriteEntry
  ${If} ${Errors}
    !insertmacro FAIL "Cannot write the registry key $Root\${UNINSTALL_KEY}"
  ${EndIf}

  ; Done: what was kept for an undo goes.
  Delete "$INSTDIR\${CHROME_MANIFEST}.old"
  Delete "$INSTDIR\${FIREFOX_MANIFEST}.old"
  ${If} $UninstBackup != ""
    Delete $UninstBackup
  ${EndIf}
  StrCpy $R7 $INSTDIR
  Call DiscardOldPrograms
  ${If} $OldDir != ""
  ${AndIf} $OldDir != $INSTDIR
  ${AndIf} ${FileExists} "$OldDir\${PROGRAM_NAME}"
    Call RemoveMovedInstallation
  ${EndIf}

  ; For all users, a firewall rule lets LAN peers reach the program; made
  ; anew, so that there is only one. Per user, a brief LAN listener, so that
  ; Windows asks for the firewall now rather than at the first pairing; its
  ; outcome does not matter.
  ${If} $AllUsers == 1
    StrCpy $R0 "$INSTDIR\${PROGRAM_NAME}"
    Call RemoveFirewallRule
    Call AddFirewallRule
  ${Else}
    Call PrimeFirewall
  ${EndIf}
SectionEnd

; ---- Uninstaller ------------------------------------------------------------

; The installation for all users is the one whose HKLM entry names this
; folder; removing it needs administrator rights.
Function un.onInit
  StrCpy $AllUsers 0
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == ""
  ${OrIfNot} ${FileExists} "$0\*.*"
  ${OrIfNot} ${FileExists} "$INSTDIR\*.*"
    Return
  ${EndIf}
  GetFullPathName $0 $0
  GetFullPathName $1 $INSTDIR
  ${If} $0 != $1
    Return
  ${EndIf}
  StrCpy $AllUsers 1
  SetShellVarContext all
  Call un.IsAdmin
  ${If} $0 != 1
    ${GetParameters} $R0
    StrCpy $R0 "$R0 _?=$INSTDIR"
    Call un.RunElevated
    ${If} $R1 == "cancelled"
      SetErrorLevel 1
    ${ElseIf} $R1 == ""
      SetErrorLevel 2
    ${Else}
      SetErrorLevel $R1
    ${EndIf}
    Quit
  ${EndIf}
FunctionEnd

; For all users: the browser's HKLM key, when it points at this folder's
; manifest, and the manifest.
!macro UNREGISTER_FOR_ALL browser manifest key
  ReadRegStr $0 SHCTX "${key}" ""
  ${If} $0 == "$INSTDIR\${manifest}"
    DeleteRegKey SHCTX "${key}"
    DetailPrint "removed  registry HKLM\${key}"
  ${EndIf}
  Delete "$INSTDIR\${manifest}"
  DetailPrint "removed  $INSTDIR\${manifest} (${browser})"
!macroend

Section "Uninstall"
  SetOutPath $TEMP
  ${If} $AllUsers == 1
    StrCpy $R0 "$INSTDIR\${PROGRAM_NAME}"
    Call un.RemoveFirewallRule
    !insertmacro UNREGISTER_FOR_ALL chrome "${CHROME_MANIFEST}" "${CHROME_KEY}"
    !insertmacro UNREGISTER_FOR_ALL firefox "${FIREFOX_MANIFEST}" "${FIREFOX_KEY}"
  ${EndIf}
  ; Per user, the browsers' registration as the program itself removes it.
  ${If} $AllUsers != 1
  ${AndIf} ${FileExists} "$INSTDIR\${PROGRAM_NAME}"
    DetailPrint '"$INSTDIR\${PROGRAM_NAME}" -uninstall'
    nsExec::ExecToLog '"$INSTDIR\${PROGRAM_NAME}" -uninstall'
    Pop $0
    ${If} $0 != 0
      DetailPrint "Removal from the browsers failed (exit code $0)"
      SetErrorLevel 2
      Abort "Removal from the browsers failed (exit code $0)"
    ${EndIf}
  ${EndIf}
  Delete "$INSTDIR\${CHROME_MANIFEST}"
  Delete "$INSTDIR\${FIREFOX_MANIFEST}"

  ; A program that a browser still runs is moved out of the way.
  StrCpy $R9 "$INSTDIR\${PROGRAM_NAME}"
  Call un.Discard
  StrCpy $R7 $INSTDIR
  Call un.DiscardOldPrograms
  ${If} ${FileExists} "$INSTDIR\${PROGRAM_NAME}"
    DetailPrint "Cannot remove $INSTDIR\${PROGRAM_NAME}: close the browsers and uninstall again"
    SetErrorLevel 2
    Abort "Cannot remove $INSTDIR\${PROGRAM_NAME}"
  ${EndIf}

  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir $INSTDIR
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd
