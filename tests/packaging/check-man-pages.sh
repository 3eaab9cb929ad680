#!/usr/bin/env bash
# The man pages render without a single warning, carry the project's version, have the
# sections a reader looks for, and quote the programs' console messages as the programs
# hold them.
#   check-man-pages.sh VERSION PAGE=PROGRAM...
set -euo pipefail

version=$1
shift

if ! command -v groff >/dev/null; then
  echo "groff is not installed, so the man pages cannot be checked; as root: apt-get install -y groff-base man-db: skipping"
  exit 77
fi

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

sections=(NAME SYNOPSIS DESCRIPTION ENVIRONMENT OUTPUT "EXIT STATUS" "TIME RECORD" SECURITY
          EXAMPLES "SEE ALSO")

# Texts each program writes, as they stand in its man page and in its program file.
declare -A messages
messages[vaskorad]="vaskorad error - not a value |can't start TCP-thread - program aborted|\
program aborted|TCP socket rc: |    bind   rc: |    listen rc: |  errno: |\
Startup TCP using Port | complete  -  waiting for clients.|TCP: request from |\
hostname not found| DosGetDateTime failed| - socket send rc: |Socket shutdown failed - rc: |\
TCP  close rc: | - OK.|unknown host|Vaskora for OS/2  Version 0.90"
messages[orvend]="usage: orvend host [Minutes]|       default port is |\
       or via environment set Vaskora2 = PortNo|orvend: error - not a value |\
vaskorad error - not a value |Startup orvend - Port | - Server | - New request every |\
 minutes|server | not found| not responding|incorrect data received from server|\
DosSetDateTime failed   rc = | - trying again in 5 minutes"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for pair in "$@"; do
  page=${pair%%=*}
  program=${pair#*=}
  name=$(basename "$page")
  name=${name%.*}

  # groff with every warning, the table preprocessor as the page's first line asks for.
  if ! groff -t -man -Tutf8 -ww -z "$page" 2>"$scratch/err" || [ -s "$scratch/err" ]; then
    fail "$name: groff warns:"
    cat "$scratch/err"
  fi
  if command -v man >/dev/null; then
    if ! MANWIDTH=80 man --warnings -l "$page" >"$scratch/text" 2>"$scratch/err" \
        || [ -s "$scratch/err" ]; then
      fail "$name: man warns:"
      cat "$scratch/err"
    fi
  else
    groff -t -man -Tutf8 -P-cbou "$page" >"$scratch/text" 2>/dev/null
  fi
  # Paragraphs on one line each, so that no text is broken or stretched, for the searches
  # below.
  man_text=$(groff -t -man -Tutf8 -P-cbou -rLL=2000n "$page" 2>/dev/null)

  th=$(grep -m1 '^\.TH ' "$page")
  case "$th" in
    *"\"vaskora $version\""*) ;;
    *) fail "$name: .TH does not name version $version: $th" ;;
  esac
  case "$th" in
    ".TH ${name^^} 8 "*) ;;
    *) fail "$name: .TH does not name ${name^^} in section 8: $th" ;;
  esac

  for section in "${sections[@]}"; do
    grep -qx "$section" "$scratch/text" || fail "$name: no section $section"
  done

  IFS='|' read -r -a texts <<<"${messages[$name]}"
  for text in "${texts[@]}"; do
    trimmed=$(sed -e 's/^ *//' -e 's/ *$//' <<<"$text")
    grep -qF -- "$trimmed" <<<"$man_text" || fail "$name: the page does not quote \"$text\""
    grep -qaF -- "$text" "$program" || fail "$name: $program does not hold \"$text\""
  done
done

exit $failed
