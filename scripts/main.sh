#!/usr/bin/env bash
# The main job on a fresh machine: install, build, then zip the shipped
# sample attachments through the job object and the archiver library.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh build
mkdir -p outbox
build/bin/nelvik zip outbox/samples.zip samples/*
unzip -l outbox/samples.zip
