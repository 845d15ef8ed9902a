#!/usr/bin/env bash
# The main job on a fresh machine: install what is missing, build, then send
# the shipped sample files through the simulated mail client with the add-in
# (installed on the way), leaving the sent message in outbox/.
#
# The registry and the client's profile are a throwaway folder, so running
# this never touches your own settings; NELVIK_USE_MY_SETTINGS=1 uses yours
# ($NELVIK_REGISTRY, ${XDG_CONFIG_HOME:-~/.config}/nelvik/).
#
# The set-up steps say one line each; their output is kept in build/*.log.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/quiet.sh
step "packages" build/packages.log bash scripts/deps.sh
bash scripts/build.sh build

if [ "${NELVIK_USE_MY_SETTINGS:-0}" != 1 ]; then
  home=$(mktemp -d "${TMPDIR:-/tmp}/nelvik-main.XXXXXX")
  trap 'rm -rf "$home"' EXIT
  export NELVIK_REGISTRY="$home/registry.db" XDG_CONFIG_HOME="$home/config"
  unset NELVIK_PROFILE
fi

# Prints the attachments before and after, and the .eml file on its "sent:" line.
build/bin/nelvik send --subject "Nelvik sample" --to someone@example.com --outbox outbox samples/*
