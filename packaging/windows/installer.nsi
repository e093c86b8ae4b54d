; The Windows installer: per user, without administrator rights, into
; %LOCALAPPDATA%\Programs\MirtavenPrintAgent, with a Start-menu entry, a start at login and an
; entry in the user's Apps list. /S installs silently. An agent that runs is stopped first (its
; hidden window is closed) and the new one is started at the end. The uninstaller removes the
; program and its entries and keeps the user's settings and log.
;
;   makensis -DVERSION=1.0.0 -DSTAGE=<folder with the program> -DOUTFILE=<setup.exe> -DICON=<.ico> installer.nsi
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define APP_NAME "MirtavenPrintAgent"
!define APP_TITLE "Mirtaven Print Agent"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_NAME}"
!define WM_CLOSE 0x0010

Name "${APP_TITLE}"
Caption "${APP_TITLE} ${VERSION}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\${APP_NAME}"
ShowInstDetails show
ShowUninstDetails show
BrandingText "${APP_TITLE} ${VERSION}"

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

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
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Mirtaven"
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
  RMDir /r "$INSTDIR"
  DetailPrint "Se conservan la configuración y el registro en $APPDATA\${APP_NAME}."
  IfSilent +2
    MessageBox MB_OK|MB_ICONINFORMATION "${APP_TITLE} se ha desinstalado.$\r$\n$\r$\nSe conservan la configuración y el registro en $APPDATA\${APP_NAME}; bórrala si ya no los quieres."
SectionEnd
