#!/bin/sh
# Runs the node tests of the desktop MCP scripts with a home of their own, so
# that nothing they start can reach the real configuration folders. Without
# node the tests are skipped (exit 77), except in CI where that is a failure.
if ! command -v node >/dev/null 2>&1; then
  echo "node is not on PATH" >&2
  if [ "${CI:-}" = "true" ]; then exit 1; fi
  exit 77
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/korvanel-node-test-XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
node --test "$@"
