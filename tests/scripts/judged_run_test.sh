#!/usr/bin/env bash
# scripts/test judges only what its own run left: it runs a stand-in suite
# (--judge COMMAND) and is
#   - green when, while it runs, another process makes a folder lm-other.*
#     in /tmp and an idle semaphore in /dev/shm, and its private temporary
#     folder is gone after;
#   - red, naming it, when the suite leaves a folder in its temporary folder;
#   - red, naming it, when a semaphore the suite's processes made (its
#     record) is still in /dev/shm.
# Every wait is bounded. Usage: judged_run_test.sh PATH/TO/scripts/test
set -uo pipefail
TEST_COMMAND="$1"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/lm-judged-run-test.XXXXXX")"
OTHER=""
OTHER_SEMAPHORE="/dev/shm/sem.lmidle-judgedother-LogManager_1-$$"
OWN_SEMAPHORE="lmidle-judgedown-LogManager_1-$$"
cleanup() {
  rm -rf "$WORK"
  [ -z "$OTHER" ] || rm -rf "$OTHER"
  rm -f "$OTHER_SEMAPHORE" "/dev/shm/sem.$OWN_SEMAPHORE"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Waits up to a minute for file to exist.
await() {
  local i
  for i in $(seq 600); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
# The judged runs make their private folders under WORK, and count every
# folder left there, even when the suite around this test keeps failed sites.
judge() { env -u LM_KEEP_FAILED_SITE TMPDIR="$WORK" "$TEST_COMMAND" --judge "$@"; }

# Another process's folder and semaphore, made while the suite runs.
judge bash -c 'touch "$0/started"; for i in $(seq 600); do [ -e "$0/go" ] && exit 0; sleep 0.1; done; exit 1' \
  "$WORK" >"$WORK/other.out" 2>&1 &
run=$!
await "$WORK/started" || fail "the stand-in suite did not start"
OTHER="$(mktemp -d /tmp/lm-other.XXXXXX)"
touch "$OTHER_SEMAPHORE"
touch "$WORK/go"
wait "$run" || fail "what another process made failed the run: $(cat "$WORK/other.out")"
compgen -G "$WORK/lm-suite.*" >/dev/null && fail "a clean run kept its temporary folder"

# A folder the suite leaves in its own temporary folder.
if judge bash -c 'mkdir "$TMPDIR/lmsite-left"' >"$WORK/left.out" 2>&1; then
  fail "a folder left in the suite's temporary folder passed: $(cat "$WORK/left.out")"
fi
grep -q "^  $WORK/lm-suite\.[^/]*/lmsite-left\$" "$WORK/left.out" ||
  fail "the folder left is not named: $(cat "$WORK/left.out")"

# A semaphore one of the suite's processes made and left.
if judge bash -c 'echo "$0" >>"$LM_SEMAPHORE_RECORD"; touch "/dev/shm/sem.$0"' "$OWN_SEMAPHORE" \
  >"$WORK/semaphore.out" 2>&1; then
  fail "a semaphore the suite left passed: $(cat "$WORK/semaphore.out")"
fi
grep -q "^  /dev/shm/sem.$OWN_SEMAPHORE\$" "$WORK/semaphore.out" ||
  fail "the semaphore left is not named: $(cat "$WORK/semaphore.out")"
echo "PASS"
