#!/usr/bin/env bash
# cmake --install into a scratch prefix puts the programs, the man pages and the units
# where they belong, with the units starting the programs installed beside them.
#   check-install.sh CMAKE BUILD_DIR VASKORAD ORVEND MAN_DIR UNIT_DIR
set -euo pipefail

cmake=$1 build=$2 vaskorad=$3 orvend=$4 man_source=$5 unit_source=$6

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

"$cmake" --install "$build" --prefix "$prefix" >"$scratch/log" 2>&1 || {
  cat "$scratch/log"
  exit 1
}

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

for program in "$vaskorad" "$orvend"; do
  installed=$prefix/sbin/$(basename "$program")
  if [ -x "$installed" ]; then
    cmp -s "$program" "$installed" || fail "$installed differs from $program"
  else
    fail "$installed is missing or not executable"
  fi
done

for page in vaskorad.8 orvend.8; do
  installed=$prefix/share/man/man8/$page
  if [ -f "$installed" ]; then
    cmp -s "$man_source/$page" "$installed" || fail "$installed differs from the source"
  else
    fail "$installed is missing"
  fi
done

units=$prefix/lib/systemd/system
for unit in vaskorad.service vaskorad.socket orvend@.service; do
  installed=$units/$unit
  if [ ! -f "$installed" ]; then
    fail "$installed is missing"
    continue
  fi
  [ "$(stat -c %a "$installed")" = 644 ] || fail "$installed has mode $(stat -c %a "$installed")"
  # The unit is the source unit with ExecStart moved to the programs of this prefix.
  sed "s|^ExecStart=/usr/sbin/|ExecStart=$prefix/sbin/|" "$unit_source/$unit" \
    | cmp -s - "$installed" || {
      fail "$installed is not the source unit with ExecStart under $prefix/sbin:"
      diff "$unit_source/$unit" "$installed" || true
    }
done
grep -qx "ExecStart=$prefix/sbin/vaskorad" "$units/vaskorad.service" \
  || fail "vaskorad.service does not start $prefix/sbin/vaskorad"
grep -q "^ExecStart=$prefix/sbin/orvend %i " "$units/orvend@.service" \
  || fail "orvend@.service does not start $prefix/sbin/orvend with the instance as host"

# Nothing else is installed, and the manifest lists every file.
find "$prefix" -type f | sort >"$scratch/found"
printf '%s\n' "$prefix/sbin/vaskorad" "$prefix/sbin/orvend" \
  "$prefix/share/man/man8/vaskorad.8" "$prefix/share/man/man8/orvend.8" \
  "$units/vaskorad.service" "$units/vaskorad.socket" "$units/orvend@.service" | sort >"$scratch/expected"
diff "$scratch/expected" "$scratch/found" >/dev/null || {
  fail "the installed files are not the expected ones:"
  diff "$scratch/expected" "$scratch/found" || true
}
sort "$build/install_manifest.txt" | diff "$scratch/expected" - >/dev/null || {
  fail "install_manifest.txt does not list the installed files:"
  sort "$build/install_manifest.txt" | diff "$scratch/expected" - || true
}

exit $failed
