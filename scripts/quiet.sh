# Sourced by the build and test scripts: runs their steps quietly.
#
#   step WHAT LOG COMMAND...
#
# runs COMMAND with its output in the file LOG and says in one line how it
# went. A step that fails shows the end of its log, names the log and ends
# the script. NELVIK_VERBOSE=1 shows each step's output as it comes (and
# still keeps it in its log).
step() {
  local what=$1 log=$2 rc=0 start=$SECONDS
  shift 2
  mkdir -p "$(dirname "$log")"
  if [ "${NELVIK_VERBOSE:-0}" = 1 ]; then
    "$@" 2>&1 | tee "$log" || rc=${PIPESTATUS[0]}
  else
    "$@" >"$log" 2>&1 || rc=$?
  fi
  if [ "$rc" -ne 0 ]; then
    [ "${NELVIK_VERBOSE:-0}" = 1 ] || tail -n "${NELVIK_LOG_LINES:-60}" "$log" >&2
    echo "$what: FAILED (exit $rc, $((SECONDS - start)) s); the whole output is in $log" >&2
    exit 1
  fi
  echo "$what: done ($((SECONDS - start)) s)"
}
