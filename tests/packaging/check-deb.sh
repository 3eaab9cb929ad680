#!/usr/bin/env bash
# packaging/make-deb builds the package from the build tree into a folder that then holds
# the .deb alone; the package holds the programs stripped, the man pages compressed, the
# units, and the copyright and changelog Debian expects, all under /usr and owned by root,
# and its control fields are sane.
#   check-deb.sh MAKE_DEB CPACK BUILD_DIR VERSION VASKORAD ORVEND PACKAGING_DIR LICENSE
set -euo pipefail

make_deb=$1 cpack=$2 build=$3 version=$4 vaskorad=$5 orvend=$6 packaging=$7 license=$8

for tool in dpkg-deb dpkg strip; do
  if ! command -v $tool >/dev/null; then
    echo "$tool is not installed, so the package cannot be built; as root: apt-get install -y dpkg-dev binutils: skipping"
    exit 77
  fi
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

CPACK=$cpack "$make_deb" "$build" "$scratch/out" >"$scratch/log" 2>&1 || {
  cat "$scratch/log"
  exit 1
}

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# The output folder holds the package and nothing else (no cpack scratch folder).
mapfile -t entries < <(ls -A "$scratch/out")
if [ ${#entries[@]} -ne 1 ] || [ "${entries[0]}" != "${entries[0]%.deb}.deb" ]; then
  echo "FAIL: the output folder holds more than the package:"
  ls -lA "$scratch/out"
  exit 1
fi
deb=$scratch/out/${entries[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "vaskora_${version}_${arch}.deb" ] \
  || fail "the package file is named $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vaskora ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[[ "$(field Maintainer)" =~ ^[^\<\>]*[^\<\>\ ]\ \<[^@\<\>\ ]+@[^@\<\>\ ]+\>$ ]] \
  || fail "Maintainer is not \"name <address>\": $(field Maintainer)"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority: $(field Priority)"
depends=$(field Depends)
grep -Eq '(^|, )libc6( |,|$)' <<<"$depends" || fail "Depends does not name libc6: $depends"
grep -Eq '(^|, )libc-ares2( |,|$)' <<<"$depends" || fail "Depends does not name libc-ares2: $depends"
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
printf '%s\n' ./usr/sbin/vaskorad ./usr/sbin/orvend ./usr/share/man/man8/vaskorad.8.gz \
  ./usr/share/man/man8/orvend.8.gz ./usr/lib/systemd/system/vaskorad.service \
  ./usr/lib/systemd/system/vaskorad.socket \
  "./usr/lib/systemd/system/orvend@.service" ./usr/share/doc/vaskora/copyright \
  ./usr/share/doc/vaskora/changelog.gz | sort >"$scratch/expected"
diff "$scratch/expected" "$scratch/files" >/dev/null || {
  fail "the package does not hold the expected files:"
  diff "$scratch/expected" "$scratch/files" || true
}
awk '$2 != "root/root" {print}' "$scratch/contents" >"$scratch/owners"
[ ! -s "$scratch/owners" ] || { fail "entries not owned by root:"; cat "$scratch/owners"; }

awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {print} $1 !~ /^d/ && $1 != "-rw-r--r--" && $1 != "-rwxr-xr-x" {print}' \
  "$scratch/contents" >"$scratch/modes"
[ ! -s "$scratch/modes" ] || { fail "entries with unusual modes:"; cat "$scratch/modes"; }

# Unpacked: the programs as built and then stripped, executable; the units start them
# from /usr/sbin.
root=$scratch/root
dpkg -x "$deb" "$root"
for program in "$vaskorad" "$orvend"; do
  unpacked=$root/usr/sbin/$(basename "$program")
  [ -x "$unpacked" ] || fail "$unpacked is not executable"
  strip -o "$scratch/stripped" "$program"
  cmp -s "$scratch/stripped" "$unpacked" || fail "$unpacked is not the built $program stripped"
done
grep -qx 'ExecStart=/usr/sbin/vaskorad' "$root/usr/lib/systemd/system/vaskorad.service" \
  || fail "vaskorad.service does not start /usr/sbin/vaskorad"
grep -q '^ExecStart=/usr/sbin/orvend %i ' "$root/usr/lib/systemd/system/orvend@.service" \
  || fail "orvend@.service does not start /usr/sbin/orvend"

# Compressed as Debian does, gzip -9n (no name, no time): the same bytes for the same text.
for page in vaskorad.8 orvend.8; do
  gzip -9nc "$packaging/man/$page" | cmp -s - "$root/usr/share/man/man8/$page.gz" \
    || fail "$page.gz in the package is not the page compressed with gzip -9n"
done
doc=$root/usr/share/doc/vaskora
cmp -s "$packaging/debian/copyright" "$doc/copyright" || fail "the copyright file differs from the source"
zcat "$doc/changelog.gz" | gzip -9nc | cmp -s - "$doc/changelog.gz" \
  || fail "changelog.gz is not compressed with gzip -9n"
head -n1 < <(zcat "$doc/changelog.gz") | grep -qx "vaskora ($version) unstable; urgency=medium" \
  || fail "the changelog's first entry is not version $version: $(zcat "$doc/changelog.gz" | head -n1)"
maintainer=$(field Maintainer)
zcat "$doc/changelog.gz" | grep -qF -- " -- $maintainer  " \
  || fail "the changelog's entry is not signed by the maintainer $maintainer"

# Machine-readable copyright, under the licence the project ships.
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright" \
  || fail "the copyright file does not name the machine-readable format"
grep -qx 'License: ISC' "$doc/copyright" || fail "the copyright file does not name the ISC licence"
# The licence text of the copyright file (its lines indented by one blank, "." for an empty
# line) is the one of LICENSE, from "Permission" on.
sed -n '/^Permission/,$p' "$license" | sed 's/^$/./' >"$scratch/license"
sed -n '/^ Permission/,$p' "$doc/copyright" | sed 's/^ //' >"$scratch/copyright-text"
cmp -s "$scratch/license" "$scratch/copyright-text" || {
  fail "the licence text in the copyright file is not the one in LICENSE:"
  diff "$scratch/license" "$scratch/copyright-text" || true
}
grep -q 'Copyright (c) 2026 the vaskora developers' "$license" || fail "LICENSE names no copyright holder"
grep -qx 'Copyright: 2026 the vaskora developers' "$doc/copyright" \
  || fail "the copyright file does not name the same holder as LICENSE"

exit $failed
