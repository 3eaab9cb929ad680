#!/usr/bin/env bash
# The package as Debian checks its own: lintian finds no error and no warning. Then, in a
# scratch minimal root of this machine's Debian release, dpkg installs it with all its
# files in place and intact, and removing and purging it leave that root as it was.
# The base root comes from mmdebstrap and is kept as a tarball in the build tree, so only
# the first run fetches it.
#   check-deb-root.sh MAKE_DEB CPACK BUILD_DIR
set -euo pipefail

make_deb=$1 cpack=$2 build=$3

if [ -n "${VASKORA_SANITIZED_BUILD:-}" ]; then
  echo "a sanitizer build's programs need the sanitizer's runtime, which a fresh root lacks; scripts/run-tests without --sanitize or --tsan includes this test: skipping"
  exit 77
fi

# Root first: chroot is in /usr/sbin, on no other user's PATH.
if [ "$(id -u)" -ne 0 ]; then
  echo "installing the package into a scratch root needs root; run scripts/run-tests as root to include it: skipping"
  exit 77
fi
for tool in lintian mmdebstrap dpkg-deb chroot; do
  if ! command -v $tool >/dev/null; then
    echo "$tool is not installed, so the package cannot be checked in a scratch root; as root: apt-get install -y lintian mmdebstrap (or bash .ci/install-deps): skipping"
    exit 77
  fi
done

scratch=$(mktemp -d)
cleanup() {
  # Never follow anything out of the scratch root: it was only extracted, nothing mounted.
  rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

CPACK=$cpack "$make_deb" "$build" "$scratch/out" >"$scratch/make.log" 2>&1 || {
  cat "$scratch/make.log"
  exit 1
}
deb=$(tail -n1 "$scratch/make.log")

# lintian: E: errors and W: warnings fail; I: and N: lines are information.
if ! lintian --fail-on error,warning "$deb" >"$scratch/lintian" 2>&1; then
  fail "lintian:"
  grep -v '^N: ' "$scratch/lintian"
fi

# The base root: the same release as this machine, minimal, from its apt sources, with the
# libraries the package depends on beside the C library (dpkg -i installs no dependency).
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [ -z "$codename" ]; then
  echo "this system names no release (VERSION_CODENAME in /etc/os-release): skipping the root"
  exit 77
fi
cache=$build/packaging-root
libraries=libc-ares2
base=$cache/$codename-minbase+$libraries.tar
if [ ! -f "$base" ] || [ ! -s "$base" ]; then
  # Anything else in its place (an unfinished or older cache) is made anew.
  rm -rf --one-file-system "$base"
  mkdir -p "$cache"
  if ! mmdebstrap --variant=minbase --quiet --format=tar --include="$libraries" "$codename" "$base.part" \
      >"$scratch/mmdebstrap.log" 2>&1; then
    rm -f "$base.part"
    tail -n 20 "$scratch/mmdebstrap.log"
    echo "no minimal root of $codename could be made (see above): skipping"
    [ $failed -eq 0 ] && exit 77
    exit 1
  fi
  mv "$base.part" "$base"
fi

root=$scratch/root
mkdir -p "$root"
tar -C "$root" -xf "$base"
cp "$deb" "$root/tmp/vaskora.deb"

in_root() { chroot "$root" "$@"; }
# Every path in the root, with type, mode and owner, except what dpkg keeps about its own
# work (its database and log) and the scratch copy of the package.
snapshot() {
  (cd "$root" && find . -xdev \( -path ./var/lib/dpkg -o -path ./var/log -o -path ./tmp \
      -o -path ./var/cache/debconf \) -prune -o -printf '%y %m %u:%g %p\n' | sort)
}
status() { in_root dpkg-query -W -f='${db:Status-Abbrev}' vaskora 2>/dev/null || true; }

snapshot >"$scratch/before"

if ! in_root dpkg -i /tmp/vaskora.deb >"$scratch/install.log" 2>&1; then
  fail "dpkg -i in the scratch root:"
  cat "$scratch/install.log"
  exit 1
fi
[ "$(status)" = "ii " ] || fail "after dpkg -i the package is \"$(status)\", not installed"
in_root dpkg --verify vaskora >"$scratch/verify" 2>&1 || true
[ ! -s "$scratch/verify" ] || { fail "dpkg --verify:"; cat "$scratch/verify"; }
while IFS= read -r path; do
  [ -e "$root$path" ] || fail "$path, listed by dpkg -L, is not in the root"
done < <(in_root dpkg -L vaskora)
for path in /usr/sbin/vaskorad /usr/sbin/orvend /usr/share/doc/vaskora/copyright \
            /usr/share/man/man8/vaskorad.8.gz /usr/lib/systemd/system/vaskorad.service \
            /usr/lib/systemd/system/vaskorad.socket; do
  [ -e "$root$path" ] || fail "$path is not installed"
done
snapshot >"$scratch/installed"
added=$(comm -13 "$scratch/before" "$scratch/installed" | wc -l)
[ "$added" -gt 0 ] || fail "dpkg -i changed nothing in the root"

# Removal, then purge: each must leave the root as it was before the install.
in_root dpkg -r vaskora >"$scratch/remove.log" 2>&1 || { fail "dpkg -r:"; cat "$scratch/remove.log"; }
snapshot >"$scratch/removed"
diff "$scratch/before" "$scratch/removed" >"$scratch/diff" || {
  fail "dpkg -r left the root changed (< before, > after):"
  cat "$scratch/diff"
}
in_root dpkg -P vaskora >"$scratch/purge.log" 2>&1 || { fail "dpkg -P:"; cat "$scratch/purge.log"; }
snapshot >"$scratch/purged"
diff "$scratch/before" "$scratch/purged" >"$scratch/diff" || {
  fail "dpkg -P left the root changed (< before, > after):"
  cat "$scratch/diff"
}
case "$(status)" in
  ""|"un "|"pn ") ;;
  *) fail "after dpkg -P dpkg still knows the package as \"$(status)\"" ;;
esac

exit $failed
