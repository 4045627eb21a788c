#!/usr/bin/env bash
# Takes the screenshots of docs/web.md: the web page's tests (tests/web) run
# with ENROLINK_WEB_SCREENSHOTS, each main view saved as a PNG in docs/web/
# as the tests see it. Needs what the tests need (root, scripts/deps.sh test).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
mkdir -p docs/web
ENROLINK_REQUIRE_WEB_TESTS=1 ENROLINK_WEB_SCREENSHOTS="$PWD/docs/web" \
    /usr/bin/python3 tests/web/test_web.py build/sim/enrolink-sim build/service/enrolinkd \
    service/dbus build/web/share
ls docs/web/*.png
