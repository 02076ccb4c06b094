#!/bin/sh
# wsclient -h prints the usage on standard output and ends with status 0;
# a command line it does not take gets the usage on standard error and 1.
#   wsclient_usage.sh WSCLIENT WORKDIR
set -u
wsclient=$1
work=$2
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
first='usage: wsclient [options] ws://HOST:PORT/PATH | wss://HOST:PORT/PATH'

check() {  # ARGS... -- expected status, expected stream with the usage, the other one empty
  what=$1 status=$2 usage=$3 empty=$4
  shift 4
  "$wsclient" "$@" > stdout 2> stderr
  got=$?
  if [ "$got" -ne "$status" ] || ! grep -qxF "$first" "$usage" ||
     ! grep -q '^exit status: ' "$usage" || [ -s "$empty" ]; then
    echo "FAIL: $what: status $got (expected $status), the usage not alone on $usage"
    cat stdout stderr
    exit 1
  fi
}
check "-h" 0 stdout stderr -h
check "-h before a URI" 0 stdout stderr -h ws://127.0.0.1:1/
check "no URI" 1 stderr stdout
check "an unknown option" 1 stderr stdout -x ws://127.0.0.1:1/
check "-record without its file" 1 stderr stdout ws://127.0.0.1:1/ -record
check "-record twice" 1 stderr stdout -record a.xml -record b.xml ws://127.0.0.1:1/
check "-no-strict without a URI" 1 stderr stdout -no-strict
"$wsclient" -h | grep -q '^  -no-strict ' || { echo "FAIL: the usage does not list -no-strict"; exit 1; }
echo ok
