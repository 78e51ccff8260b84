; The Windows installer of veltrane-host: per user, without elevation.
;
;   makensis -WX -DVERSION=<x.y.z> -DPROGRAM=<veltrane-host.exe> -DOUTFILE=<setup.exe>
;            [-DSIGN=<command, %1 the file to sign in place>] installer/veltrane-host.nsi
;
; installer/build.cmake runs this for the build's `installer` target.
;
; The installer puts the program into %LOCALAPPDATA%\Programs\Veltrane (or the
; folder of /D=), registers it with Chrome and Firefox by its own -install
; (whose lines show in the details list), optionally primes the firewall, and
; writes uninstall.exe and the per-user Apps & features entry.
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
; /PRIMEFIREWALL with /S: prime the firewall as the interactive install does.

Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma
; No file dates in the installer: the same program gives the same bytes.
SetDateSave off

!ifndef VERSION | PROGRAM | OUTFILE
  !error "define VERSION, PROGRAM and OUTFILE (see the head of this file)"
!endif

!ifdef SIGN
  !finalize '${SIGN}'
  !uninstfinalize '${SIGN}'
!endif

!include LogicLib.nsh
!include FileFunc.nsh
!include MUI2.nsh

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

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An upgrade goes where the installed version is (unless /D= says otherwise).
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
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
!define MUI_FINISHPAGE_TEXT "${PRODUCT} ${VERSION} is installed and registered with Chrome and Firefox for this user. The Sorvani extension starts it when it needs it."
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

; Writes the Apps & features entry for the folder $R0, the version $R1 and
; the size $R2 (KiB). Sets the error flag when a value can't be written.
Function WriteEntry
  ClearErrors
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" $R1
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$R0\${PROGRAM_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" $R0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$R0\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$R0\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $R2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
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

; Sets the default value of the registry key $R0 (under HKCU) back to $R1,
; or removes it when $R2 is 0 (and the key, when that leaves it empty).
Function RestoreBrowserKey
  ${If} $R2 == 1
    WriteRegStr HKCU $R0 "" $R1
  ${Else}
    DeleteRegValue HKCU $R0 ""
    DeleteRegKey /ifempty HKCU $R0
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
      DeleteRegKey HKCU "${UNINSTALL_KEY}"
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
  RMDir $OldDir
  ${If} ${FileExists} "$OldDir\*.*"
    DetailPrint "Left in place: $OldDir (it holds other files)"
  ${EndIf}
FunctionEnd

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
  ReadRegStr $OldDir HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${IfNot} ${Errors}
    StrCpy $HadEntry 1
    ReadRegStr $OldVersion HKCU "${UNINSTALL_KEY}" "DisplayVersion"
    ReadRegDWORD $OldSize HKCU "${UNINSTALL_KEY}" "EstimatedSize"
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

  ; The browsers' registration, as the program itself does it.
  ClearErrors
  ReadRegStr $ChromeWas HKCU "${CHROME_KEY}" ""
  ${If} ${Errors}
    StrCpy $ChromeHad 0
  ${Else}
    StrCpy $ChromeHad 1
  ${EndIf}
  ClearErrors
  ReadRegStr $FirefoxWas HKCU "${FIREFOX_KEY}" ""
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
  DetailPrint '"$INSTDIR\${PROGRAM_NAME}" -install'
  nsExec::ExecToLog '"$INSTDIR\${PROGRAM_NAME}" -install'
  Pop $0
  ${If} $0 != 0
    !insertmacro FAIL "Registration with the browsers failed (exit code $0)"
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
    !insertmacro FAIL "Cannot write the registry key HKCU\${UNINSTALL_KEY}"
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

  ; A brief LAN listener, so that Windows asks for the firewall now rather
  ; than at the first pairing. Its outcome does not matter.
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
SectionEnd

; ---- Uninstaller ------------------------------------------------------------

Section "Uninstall"
  SetOutPath $TEMP
  ; The browsers' registration, as the program itself removes it.
  ${If} ${FileExists} "$INSTDIR\${PROGRAM_NAME}"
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
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
