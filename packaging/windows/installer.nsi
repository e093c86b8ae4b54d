; The Windows installer: per user, without administrator rights, into
; %LOCALAPPDATA%\Programs\MirtavenPrintAgent (or the folder chosen on its second page), with a
; Start-menu entry, a start at login and an entry in the user's Apps list. Run by hand it shows a
; welcome page, the install folder and the progress; /S installs silently, without pages, into the
; folder of the last install (the usual one at the first). An agent that runs is stopped first (its
; hidden window is closed) and the new one is started at the end. The uninstaller removes the
; files that the installer put there and the entries, and keeps the user's settings and log.
;
;   makensis -DVERSION=1.0.0 -DFILE_VERSION=1.0.0.0 -DPRODUCT=... -DCOMPANY=... -DCOPYRIGHT=...
;            -DSTAGE=<folder with the program> -DSTAGED_LIST=<its files, as NSIS Delete lines>
;            -DOUTFILE=<setup.exe> -DICON=<.ico> installer.nsi
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
; MUI2 brings WinMessages.nsh (WM_CLOSE) too.
!include "MUI2.nsh"

!define APP_NAME "MirtavenPrintAgent"
!define APP_TITLE "${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_NAME}"

Name "${APP_TITLE}"
Caption "${APP_TITLE} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP_NAME}"
; A new version goes where the last one is.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show
BrandingText "${APP_TITLE} ${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEPAGE_TEXT "Este asistente instala ${APP_TITLE} ${VERSION}, que imprime en la impresora de tickets de este equipo los tickets de la aplicación de facturación web.$\r$\n$\r$\nSe instala solo para el usuario actual y no necesita permisos de administrador. Si el agente está en marcha, se detiene y vuelve a iniciarse al terminar.$\r$\n$\r$\n$_CLICK"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Spanish"

; The installer's own version resource, as the Explorer's Properties show it.
VIProductVersion "${FILE_VERSION}"
VIFileVersion "${FILE_VERSION}"
VIAddVersionKey /LANG=${LANG_SPANISH} "ProductName" "${APP_TITLE}"
VIAddVersionKey /LANG=${LANG_SPANISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SPANISH} "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=${LANG_SPANISH} "FileDescription" "Instalador de ${APP_TITLE}"
VIAddVersionKey /LANG=${LANG_SPANISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SPANISH} "LegalCopyright" "${COPYRIGHT}"

; Closes every running agent's hidden window and waits (at most 10 s each) for it to go.
!macro STOP_RUNNING un
Function ${un}StopRunning
  StrCpy $1 0
  again:
    FindWindow $0 "${APP_NAME}" ""
    StrCmp $0 0 done
    DetailPrint "Deteniendo ${APP_TITLE}..."
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
    StrCpy $2 0
    wait:
      IsWindow $0 0 gone
      Sleep 100
      IntOp $2 $2 + 1
      IntCmp $2 100 gone wait gone
    gone:
    ; The program's files are free once its process has ended, a moment after its window.
    Sleep 1000
    IntOp $1 $1 + 1
    IntCmp $1 10 done again done
  done:
FunctionEnd
!macroend
!insertmacro STOP_RUNNING ""
!insertmacro STOP_RUNNING "un."

Section "Install"
  Call StopRunning
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${APP_TITLE}.lnk" "$INSTDIR\${APP_NAME}.exe" "" "$INSTDIR\${APP_NAME}.exe" 0
  WriteRegStr HKCU "${RUN_KEY}" "${APP_NAME}" '"$INSTDIR\${APP_NAME}.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_TITLE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${APP_NAME}.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  Exec '"$INSTDIR\${APP_NAME}.exe"'
  DetailPrint "${APP_TITLE} está instalado y en marcha: busca su icono en la bandeja."
SectionEnd

Section "Uninstall"
  Call un.StopRunning
  Delete "$SMPROGRAMS\${APP_TITLE}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${APP_NAME}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  SetOutPath "$TEMP"
  ; Only what the installer put there: the folder may have been chosen with other files in it.
  !include "${STAGED_LIST}"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DetailPrint "Se conservan la configuración y el registro en $APPDATA\${APP_NAME}."
  IfSilent +2
    MessageBox MB_OK|MB_ICONINFORMATION "${APP_TITLE} se ha desinstalado.$\r$\n$\r$\nSe conservan la configuración y el registro en $APPDATA\${APP_NAME}; bórrala si ya no los quieres."
SectionEnd
