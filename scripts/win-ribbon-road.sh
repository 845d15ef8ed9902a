#!/usr/bin/env bash
# The road of sent messages through a client with a ribbon, under Wine:
# Nelvik.dll registered, the Windows test client started as a ribbon client
# (nelvik-client.exe --ribbon), which loads and checks the add-in's
# compose-window customization; its toggle pressed, the command-bar button
# clicked, both together, the settings switch off; each message as sent
# checked on this side against the original bytes. Run by CTest in the
# build's prefix and environment; $1 is the build folder. Leaves the prefix
# as it found it.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$1/bin
road=$(mktemp -d "${TMPDIR:-/tmp}/nelvik-ribbon.XXXXXX")
entry='HKCU\Software\Microsoft\Office\Outlook\Addins\Nelvik.Addin'
settings='HKCU\Software\Microsoft\Office\Outlook\Addins\Mebrin.Addin'
had_settings=0
wine reg query "$settings" >/dev/null 2>&1 && had_settings=1
cleanup() {
  wine regsvr32 /s /u "$bin/Nelvik.dll" || true
  wine reg delete "$entry" /f >/dev/null 2>&1 || true
  [ $had_settings = 1 ] || wine reg delete "$settings" /f >/dev/null 2>&1 || true
  rm -rf "$road"
}
trap cleanup EXIT
ignored=".zip .tar .rar .ace .exe .cab .vcf .vcs .ics .xnk .url"
off='Automatically Zip Attachments (disabled)'
on='Automatically Zip Attachments (enabled)'

fail() {
  echo "ribbon road: $*" >&2
  exit 1
}

mkdir "$road/src"
head -c 200000 /dev/urandom >"$road/src/data.bin"
python3 -c "import sys; sys.stdout.write('figures, again and again\n' * 4000)" >"$road/src/notes.txt"
cp "$road/src/notes.txt" "$road/src/keep.zip"
sources=("$road/src/data.bin" "$road/src/notes.txt" "$road/src/keep.zip")
win_sources=()
for s in "${sources[@]}"; do win_sources+=("Z:$s"); done

run=0
send() {
  local name=$1
  shift
  run=$((run + 1))
  wine "$bin/nelvik-client.exe" --outbox "Z:$road/out$run" --profile "Z:$road/profile" --ribbon "$@" \
    "${win_sources[@]}" </dev/null >"$road/$name.log" 2>&1 || fail "$name: not sent: $(cat "$road/$name.log")"
  tr -d '\r' <"$road/$name.log" >"$road/$name.txt"
  sent_dir="$road/out$run/sent-1"
}
expect_line() {
  grep -qxF "$2" "$road/$1.txt" || fail "$1: no line '$2' in: $(cat "$road/$1.txt")"
}

wine regsvr32 /s "$bin/Nelvik.dll" || fail "regsvr32 failed"
wine reg add "$entry" /v LoadBehavior /t REG_DWORD /d 3 /f >/dev/null

# The toggle pressed: loaded and accepted, shown up with the disabled tips
# and the button's picture, pressed down; the command-bar button follows.
send pressed --press NelvikZip
expect_line pressed "ribbon Nelvik.Addin: loaded"
expect_line pressed "ribbon toggle NelvikZip: visible, up | $off | $off"
# The image: picture 101, transparent where mask 111 is white.
python3 - "$road/pressed.txt" <<'CHECK' || fail "pressed: the toggle's image is not picture 101 masked by 111"
import sys
from importlib import import_module
from pathlib import Path
sys.path.insert(0, "scripts")
pixels = import_module("check-win32-button").pixels
picture, mask = (pixels(Path(f"resources/{n}.bmp")).split(" ")[1]
                 for n in ("button_picture_101", "button_mask_111"))
want = "".join("00000000" if mask[i:i + 6] == "FFFFFF" else "FF" + picture[i:i + 6]
               for i in range(0, len(picture), 6))
lines = [l for l in open(sys.argv[1]) if l.startswith("ribbon image NelvikZip: ")]
sys.exit(0 if lines and lines[0].split()[-1] == want and lines[0].split()[-2] == "16x16" else 1)
CHECK
expect_line pressed "press NelvikZip: button down"
python3 scripts/check-win32-road.py "$sent_dir" zipped "$ignored" "${sources[@]}"

# The command-bar button clicked: the add-in invalidates the toggle, which
# then shows down with the enabled tips.
send clicked --toggle
expect_line clicked "click: down"
expect_line clicked "ribbon invalidated: NelvikZip"
expect_line clicked "ribbon toggle NelvikZip: visible, down | $on | $on"
python3 scripts/check-win32-road.py "$sent_dir" zipped "$ignored" "${sources[@]}"

# Clicked on, then pressed off: nothing is zipped, and the button shows it.
send both --toggle --press NelvikZip
expect_line both "press NelvikZip: button up"
python3 scripts/check-win32-road.py "$sent_dir" unchanged "$ignored" "${sources[@]}"

# The settings switch off: the toggle is hidden, and a press zips nothing.
wine reg add "$settings" /v Tamrel /t REG_DWORD /d 0 /f >/dev/null
send switched_off --press NelvikZip
expect_line switched_off "ribbon toggle NelvikZip: hidden, up | $off | $off"
python3 scripts/check-win32-road.py "$sent_dir" unchanged "$ignored" "${sources[@]}"

echo "ribbon road under Wine: loaded, pressed, clicked, both, switched off"
