#!/bin/bash
# WebKitWebDriver starts this script in place of vrel and kills it when the session is deleted.
# vrel runs as the child of a shell in a session of its own, which writes vrel's pid and, when
# vrel ends by itself, its exit status into $VREL_TEST_STATUS_DIR.
set -u
status_dir="${VREL_TEST_STATUS_DIR:?}"
setsid bash -c '"$@" & echo $! > "$0/pid"; wait $!; echo $? > "$0/status.tmp"; mv "$0/status.tmp" "$0/status"' \
  "$status_dir" "${VREL_TEST_BINARY:?}" "$@" &
wait $!
