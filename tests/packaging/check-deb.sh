#!/usr/bin/env bash
# cpack -G DEB builds the package from the build tree into a scratch folder; the package
# holds the programs, the man pages and the units under /usr, owned by root, and its
# control fields are sane.
#   check-deb.sh CPACK BUILD_DIR VERSION VASKORAD ORVEND
set -euo pipefail

cpack=$1 build=$2 version=$3 vaskorad=$4 orvend=$5

for tool in dpkg-deb dpkg; do
  if ! command -v $tool >/dev/null; then
    echo "$tool is not installed: skipping"
    exit 77
  fi
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/log" 2>&1 || {
  cat "$scratch/log"
  exit 1
}

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

shopt -s nullglob
debs=("$scratch"/out/*.deb)
if [ ${#debs[@]} -ne 1 ]; then
  echo "FAIL: expected one .deb, found ${#debs[@]}:"
  ls -l "$scratch/out"
  exit 1
fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "vaskora_${version}_${arch}.deb" ] \
  || fail "the package file is named $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vaskora ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Maintainer)" = "vaskora developers" ] || fail "Maintainer: $(field Maintainer)"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
depends=$(field Depends)
grep -Eq '(^|, )libc6( |,|$)' <<<"$depends" || fail "Depends does not name libc6: $depends"
description=$(field Description)
summary=$(head -n1 <<<"$description")
[ -n "$summary" ] && [ ${#summary} -le 80 ] || fail "Description synopsis: \"$summary\""
[ "$(wc -l <<<"$description")" -gt 1 ] || fail "Description has no long text"
long_lines=$(awk 'length > 80' <<<"$description")
[ -z "$long_lines" ] || fail "Description lines longer than 80 characters: $long_lines"
dpkg-deb --info "$deb" >/dev/null || fail "dpkg-deb cannot read the control file"

# Contents: exactly these files, all owned by root.
dpkg-deb -c "$deb" >"$scratch/contents"
awk '$1 !~ /^d/ {print $6}' "$scratch/contents" | sort >"$scratch/files"
printf '%s\n' ./usr/sbin/vaskorad ./usr/sbin/orvend ./usr/share/man/man8/vaskorad.8 \
  ./usr/share/man/man8/orvend.8 ./usr/lib/systemd/system/vaskorad.service \
  "./usr/lib/systemd/system/orvend@.service" | sort >"$scratch/expected"
diff "$scratch/expected" "$scratch/files" >/dev/null || {
  fail "the package does not hold the expected files:"
  diff "$scratch/expected" "$scratch/files" || true
}
awk '$2 != "root/root" {print}' "$scratch/contents" >"$scratch/owners"
[ ! -s "$scratch/owners" ] || { fail "entries not owned by root:"; cat "$scratch/owners"; }

# Unpacked: the programs as built, executable; the units start them from /usr/sbin.
root=$scratch/root
dpkg -x "$deb" "$root"
for program in "$vaskorad" "$orvend"; do
  unpacked=$root/usr/sbin/$(basename "$program")
  [ -x "$unpacked" ] || fail "$unpacked is not executable"
  cmp -s "$program" "$unpacked" || fail "$unpacked differs from the built $program"
done
grep -qx 'ExecStart=/usr/sbin/vaskorad' "$root/usr/lib/systemd/system/vaskorad.service" \
  || fail "vaskorad.service does not start /usr/sbin/vaskorad"
grep -q '^ExecStart=/usr/sbin/orvend %i ' "$root/usr/lib/systemd/system/orvend@.service" \
  || fail "orvend@.service does not start /usr/sbin/orvend"
for page in vaskorad.8 orvend.8; do
  grep -q '^\.TH ' "$root/usr/share/man/man8/$page" || fail "$page in the package is no man page"
done

exit $failed
