#!/usr/bin/env bash
# The Windows program is one .exe that runs from any folder: everything it imports must be a
# DLL that Windows itself ships (no libstdc++, libgcc or winpthread next to it).
# Usage: system_dlls_only.sh OBJDUMP PROGRAM.exe
set -euo pipefail
objdump=${1:?objdump}; program=${2:?program}

# Windows' own DLLs the program may use (lower case).
allowed=" kernel32.dll ntdll.dll msvcrt.dll ucrtbase.dll advapi32.dll user32.dll ws2_32.dll 
 mswsock.dll winhttp.dll bcrypt.dll crypt32.dll secur32.dll shell32.dll ole32.dll "

allowed=$(echo $allowed)  # one line
allowed=" $allowed "
imports=$("$objdump" -p "$program" | awk '/DLL Name:/ {print tolower($3)}')
[ -n "$imports" ] || { echo "FAIL: no imports found in $program"; exit 1; }
status=0
for dll in $imports; do
  case "$allowed" in
    *" $dll "*) echo "ok: $dll" ;;
    *) case "$dll" in
         api-ms-win-*) echo "ok: $dll" ;;
         *) echo "FAIL: $program imports $dll, which Windows does not ship"; status=1 ;;
       esac ;;
  esac
done
exit $status
