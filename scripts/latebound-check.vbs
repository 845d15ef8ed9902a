' A script host's view of the registered add-in: CreateObject by the ProgID
' and a call by name, late-bound, after which the settings hold their
' defaults. Run by test-win32.sh with `wine cscript //nologo` once the
' settings key is gone; passes only when it prints its last line (Wine's
' cscript exits with 0 even when the script fails).
Const key = "HKCU\Software\Microsoft\Office\Outlook\Addins\Mebrin.Addin\"
Set shell = CreateObject("WScript.Shell")
Set addin = CreateObject("Nelvik.Addin")
addin.CheckRegistryValues
ignore = shell.RegRead(key & "Ignore")
zip = shell.RegRead(key & "Tamrel")
If ignore <> ".zip .tar .rar .ace .exe .cab .vcf .vcs .ics .xnk .url" Or zip <> 1 Then
  WScript.Echo "unexpected settings after CheckRegistryValues: Ignore=" & ignore & " Tamrel=" & zip
  WScript.Quit 1
End If
WScript.Echo "CheckRegistryValues wrote the defaults"
