#!/usr/bin/env bash
# nelvik filter against a Python email + zipfile script on the typical
# message, and its peak memory on one 1 GB attachment.
#   bash bench/mail/run.sh [--rounds N] [--large-mb N]
# With --small first: nelvik send of many small attachments against a zip -6
# loop over the same files instead.
#   bash bench/mail/run.sh --small [--files N] [--kb N] [--rounds N]
# With --send first: the whole nelvik send of the typical message against a
# zip -6 loop and a Python email build of the same message.
#   bash bench/mail/run.sh --send [--rounds N]
# BUILD chooses the build folder (default build-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
bench_build nelvik nelvik_addin nelvik_mime Dorrin
work=$(mktemp -d "${TMPDIR:-/tmp}/nelvik-mail-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tmp" "$work/config"
export NELVIK_REGISTRY="$work/registry.db" XDG_CONFIG_HOME="$work/config" TMPDIR="$work/tmp"
unset NELVIK_PROFILE NELVIK_ARCHIVER
"$build/bin/nelvik" install >/dev/null
if [ "${1:-}" = --small ]; then
  shift
  python3 "$root/bench/mail/small_bench.py" "$build/bin/nelvik" "$work" "$@"
  exit
fi
python3 "$root/bench/corpus.py" "$work/corpus" --large-mb 0 --small 0
if [ "${1:-}" = --send ]; then
  shift
  python3 "$root/bench/mail/send_bench.py" "$build/bin/nelvik" "$work/corpus" "$work" "$@"
  exit
fi
python3 "$root/bench/mail/mail_bench.py" "$build/bin/nelvik" "$work/corpus" "$work" "$@"
