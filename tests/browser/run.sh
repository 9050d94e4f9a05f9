#!/usr/bin/env bash
# The browser tests of the HTML report, as CTest runs them: the built program
# in VARNOCK_BINARY, Debian's chromium (or CHROMIUM) driven by playwright-core
# from node_modules (npm ci). When one of them is not there the tests are
# skipped with the reason (exit status 77); with VARNOCK_BROWSER_TESTS=required
# (CI) that is a failure instead.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

skip() {
  echo "browser tests not run: $1"
  if [ "${VARNOCK_BROWSER_TESTS:-}" = required ]; then exit 1; fi
  exit 77
}

command -v node > /dev/null || skip "node is not installed (Debian packages nodejs and npm)"
[ -f "$here/node_modules/playwright-core/package.json" ] ||
  skip "playwright-core is not installed: run 'npm ci' in tests/browser"
chromium="${CHROMIUM:-$(command -v chromium || true)}"
[ -n "$chromium" ] || skip "chromium is not installed (Debian package chromium)"
[ -n "${VARNOCK_BINARY:-}" ] || skip "VARNOCK_BINARY does not name the built program"

cd "$here"
CHROMIUM="$chromium" exec node --test --test-reporter=tap page.test.js
