#!/usr/bin/env bash
# The road of sent messages on Windows, under Wine: Nelvik.dll registered
# with regsvr32, the client's add-in entry written, the Windows test client
# (nelvik-client.exe) started, a new mail window, the toggle, the send; the
# message as sent checked on this side against the original bytes; then the
# add-in switched off (LoadBehavior 0) and unregistered, and each checked.
# Run by test-win32.sh, in its prefix and environment; $1 is the build
# folder. Leaves the prefix as it found it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
bin=$dir/bin
road=$(mktemp -d "${TMPDIR:-/tmp}/nelvik-road.XXXXXX")
trap 'rm -rf "$road"' EXIT
entry='HKCU\Software\Microsoft\Office\Outlook\Addins\Nelvik.Addin'
# Where the add-in keeps its settings (written with their defaults at its
# first connection); removed at the end unless it was there before.
settings='HKCU\Software\Microsoft\Office\Outlook\Addins\Mebrin.Addin'
had_settings=0
wine reg query "$settings" >/dev/null 2>&1 && had_settings=1
ignored=".zip .tar .rar .ace .exe .cab .vcf .vcs .ics .xnk .url"

fail() {
  echo "road: $*" >&2
  exit 1
}

# Attachments: incompressible bytes, text, an ignored archive, a name with a
# blank, and one large enough that the client keeps it in a file of its own
# rather than in memory.
mkdir "$road/src"
head -c 300000 /dev/urandom >"$road/src/data.bin"
head -c 3000000 /dev/urandom >"$road/src/large.bin"
python3 -c "import sys; sys.stdout.write('figures, again and again\n' * 4000)" >"$road/src/notes.txt"
cp "$road/src/notes.txt" "$road/src/keep.zip"
printf 'a short one\n' >"$road/src/two words.txt"
sources=("$road/src/data.bin" "$road/src/notes.txt" "$road/src/keep.zip" "$road/src/two words.txt"
  "$road/src/large.bin")
win_sources=()
for s in "${sources[@]}"; do win_sources+=("Z:$s"); done

# Wine's temporary folder for this user: what the pass and the client make
# there must be gone after each send.
wine_temp=$(winepath -u "$(wine cmd /c echo %TEMP% | tr -d '\r')")
temp_before=$(ls -A "$wine_temp" | sort)

# Sends one message; $1 is the run's name, the rest goes to nelvik-client.
run=0
send() {
  local name=$1
  shift
  run=$((run + 1))
  wine "$bin/nelvik-client.exe" --outbox "Z:$road/out$run" --profile "Z:$road/profile" "$@" \
    "${win_sources[@]}" </dev/null >"$road/$name.log" 2>&1 || fail "$name: not sent: $(cat "$road/$name.log")"
  tr -d '\r' <"$road/$name.log" >"$road/$name.txt"
  sent_dir="$road/out$run/sent-1"
  [ "$(ls -A "$wine_temp" | sort)" = "$temp_before" ] ||
    fail "$name: left in the temporary folder: $(ls -A "$wine_temp")"
}
expect_line() {
  grep -qxF "$2" "$road/$1.txt" || fail "$1: no line '$2' in: $(cat "$road/$1.txt")"
}

wine regsvr32 /s "$bin/Nelvik.dll" || fail "regsvr32 failed"
wine reg query 'HKCR\Nelvik.Addin\CLSID' >/dev/null 2>&1 || fail "regsvr32 wrote no ProgID"
wine reg add "$entry" /v LoadBehavior /t REG_DWORD /d 3 /f >/dev/null
wine reg add "$entry" /v FriendlyName /t REG_SZ /d Nelvik /f >/dev/null
wine reg add "$entry" /v Description /t REG_SZ /d "Zips outgoing attachments" /f >/dev/null

# Toggled on: every attachment but the ignored one goes as an archive.
send zipped --toggle
expect_line zipped "add-in Nelvik.Addin: connected"
# Style 3: the button took the library's picture and mask, as system
# picture objects whose bitmaps hold the committed files' pixels.
expect_line zipped "button: up, style 3"
python3 scripts/check-win32-button.py "$road/zipped.txt" resources/button_picture_101.bmp \
  resources/button_mask_111.bmp || fail "zipped: the button's pictures"
expect_line zipped "click: down"
python3 scripts/check-win32-road.py "$sent_dir" zipped "$ignored" "${sources[@]}"

# Not toggled: the same files go as they are.
send plain
expect_line plain "add-in Nelvik.Addin: connected"
python3 scripts/check-win32-road.py "$sent_dir" unchanged "$ignored" "${sources[@]}"

# Switched off: the client no longer loads it, and the toggle is not there.
wine reg add "$entry" /v LoadBehavior /t REG_DWORD /d 0 /f >/dev/null
send off --toggle
grep -q '^add-in' "$road/off.txt" && fail "off: the add-in was loaded: $(cat "$road/off.txt")"
expect_line off "button: none"
python3 scripts/check-win32-road.py "$sent_dir" unchanged "$ignored" "${sources[@]}"

# Unregistered: the entry left behind finds no class; the client carries on.
wine regsvr32 /s /u "$bin/Nelvik.dll" || fail "regsvr32 /u failed"
wine reg query 'HKCR\Nelvik.Addin' >/dev/null 2>&1 && fail "regsvr32 /u left the ProgID"
wine reg add "$entry" /v LoadBehavior /t REG_DWORD /d 3 /f >/dev/null
send gone --toggle
grep -q '^add-in Nelvik.Addin: not connected' "$road/gone.txt" ||
  fail "gone: expected the add-in not connected: $(cat "$road/gone.txt")"
python3 scripts/check-win32-road.py "$sent_dir" unchanged "$ignored" "${sources[@]}"

wine reg delete "$entry" /f >/dev/null
[ $had_settings = 1 ] || wine reg delete "$settings" /f >/dev/null 2>&1 || true
echo "road under Wine: registered, connected, zipped, sent as is, switched off, unregistered"
