#!/usr/bin/env bash
# The man pages as groff reads them: no warning (a line that starts with a
# dot or a quote is read as a request, and its text is lost), and only the
# sections a manual has (a line like "[door1]" in an include file is taken
# by help2man for a section of its own).
# Usage: man_pages_check.sh PAGE.gz...
set -euo pipefail
sections="NAME|SYNOPSIS|DESCRIPTION|OPTIONS|EXIT STATUS|ENVIRONMENT|FILES|EXAMPLES|COPYRIGHT|SEE ALSO|CONFIGURATION|JSON OUTPUT|BUGS|NOTES"
status=0
for page in "$@"; do
    warnings=$(zcat "$page" | groff -ww -man -Tutf8 -z 2>&1) || true
    if [ -n "$warnings" ]; then
        echo "$page: $warnings"
        status=1
    fi
    while IFS= read -r heading; do
        if ! grep -Eqx "$sections" <<<"$heading"; then
            echo "$page: a section no manual has: $heading"
            status=1
        fi
    done < <(zcat "$page" | sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p')
done
[ "$status" -eq 0 ] && echo "$# pages render without a warning, in the sections of a manual"
exit "$status"
