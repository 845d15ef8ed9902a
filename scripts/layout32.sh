#!/usr/bin/env bash
# The record layouts, checked for every target (scripts/layout.sh).
exec bash "$(dirname "$0")/layout.sh" "$@"
