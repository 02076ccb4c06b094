#!/bin/sh
# "-debug": without a debugger the runner waits before it creates anything;
# under a debugger it runs as usual.
#   debug_option.sh RUNNER WORKDIR [GDB]
set -eu
runner=$1
work=$2
gdb=${3:-}
rm -rf "$work" && mkdir -p "$work" && cd "$work"

status=0
timeout 0.5 "$runner" -debug -out waited.xml -junit waited_junit.xml > /dev/null || status=$?
if [ "$status" -ne 124 ]; then
  echo "FAIL: without a debugger the runner ended (status $status) instead of waiting"
  exit 1
fi
if [ -e waited.xml ] || [ -e waited_junit.xml ]; then
  echo "FAIL: the result document or the JUnit report was created while waiting for a debugger"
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
