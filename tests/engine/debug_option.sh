#!/bin/sh
# "-debug": without a debugger the runner waits before it creates anything;
# under a debugger it runs as usual.
#   debug_option.sh RUNNER WORKDIR [GDB]
set -eu
runner=$1
work=$2
gdb=${3:-}
rm -rf "$work" && mkdir -p "$work" && cd "$work"

# Waiting shows as a process that catches SIGTERM (the runner's first act)
# and sleeps, with no document created.
"$runner" -debug -out waited.xml -junit waited_junit.xml > waited.out &
pid=$!
waiting() {
  # The last four hex digits of the caught mask hold signals 1 to 16.
  caught=$(sed -n 's/^SigCgt:.*\(....\)$/\1/p' "/proc/$pid/status" 2>/dev/null) || return 1
  [ -n "$caught" ] && [ $(( 0x$caught >> 14 & 1 )) -eq 1 ] &&
    [ "$(sed 's/.*) \(.\).*/\1/' "/proc/$pid/stat" 2>/dev/null)" = S ]
}
until waiting; do
  if ! kill -0 "$pid" 2>/dev/null; then
    status=0
    wait "$pid" || status=$?
    echo "FAIL: without a debugger the runner ended (status $status) instead of waiting"
    exit 1
  fi
  sleep 0.01
done
if [ -e waited.xml ] || [ -e waited_junit.xml ]; then
  kill -9 "$pid"
  echo "FAIL: the result document or the JUnit report was created while waiting for a debugger"
  exit 1
fi
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
if [ "$status" -ne 1 ] || [ -e waited.xml ] || [ -e waited_junit.xml ]; then
  echo "FAIL: the waiting runner ended with status $status on SIGTERM, or wrote a document"
  exit 1
fi

if [ -n "$gdb" ]; then
  "$gdb" -q -batch -ex run --args "$runner" -debug -out attached.xml > gdb.log 2>&1 || true
  if ! grep -q '</objects>' attached.xml 2>/dev/null; then
    echo "FAIL: under a debugger the run did not complete"
    cat gdb.log
    exit 1
  fi
fi
echo ok
