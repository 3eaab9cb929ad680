#!/usr/bin/env bash
# systemd-analyze verify accepts the units as installed into a scratch prefix, with
# their programs and man pages there: no unknown key, no bad value, an executable
# ExecStart and a Documentation= page that exists.
#   check-units.sh CMAKE BUILD_DIR
set -euo pipefail

cmake=$1 build=$2

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed, so the unit files cannot be checked; as root: apt-get install -y systemd: skipping"
  exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$scratch/log" 2>&1 || {
  cat "$scratch/log"
  exit 1
}
units=$prefix/lib/systemd/system

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# The template itself, and an instance as it is enabled, with a host name as instance.
for unit in vaskorad.service vaskorad.socket orvend@.service orvend@timehost.example.service; do
  if ! MANPATH=$prefix/share/man SYSTEMD_LOG_COLOR=0 \
      systemd-analyze verify "$units/$unit" >"$scratch/out" 2>&1 || [ -s "$scratch/out" ]; then
    fail "systemd-analyze verify $unit:"
    cat "$scratch/out"
  fi
done

# The right to set the clock is the client's alone.
unit_value() { sed -n "s/^$2=//p" "$units/$1"; }
[ "$(unit_value vaskorad.service CapabilityBoundingSet)" = "" ] \
  || fail "vaskorad.service keeps capabilities"
[ "$(unit_value vaskorad.service AmbientCapabilities)" = "" ] \
  || fail "vaskorad.service grants capabilities"
[ "$(unit_value orvend@.service CapabilityBoundingSet)" = CAP_SYS_TIME ] \
  || fail "the bounding set of orvend@.service is not CAP_SYS_TIME alone"
[ "$(unit_value orvend@.service AmbientCapabilities)" = CAP_SYS_TIME ] \
  || fail "orvend@.service does not grant CAP_SYS_TIME"
if grep -q '^ProtectClock=yes' "$units/orvend@.service"; then
  fail "orvend@.service protects the clock it has to set"
fi
# The server listens on one socket for IPv4 and IPv6, and the client may reach its server
# over either: both need AF_INET6 as well, and the local name service AF_UNIX.
for unit in vaskorad.service orvend@.service; do
  families=$(unit_value "$unit" RestrictAddressFamilies | tr ' ' '\n' | sort | tr '\n' ' ')
  [ "$families" = "AF_INET AF_INET6 AF_UNIX " ] \
    || fail "$unit restricts the address families to $families, not AF_INET AF_INET6 AF_UNIX"
done
for unit in vaskorad.service orvend@.service; do
  for setting in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes \
                 PrivateTmp=yes PrivateDevices=yes; do
    grep -qx "$setting" "$units/$unit" || fail "$unit lacks $setting"
  done
done

# The server tells systemd when it listens; its socket unit starts it, one socket for both
# families.
[ "$(unit_value vaskorad.service Type)" = notify ] || fail "vaskorad.service is not Type=notify"
[ "$(unit_value vaskorad.socket ListenStream)" = 10037 ] \
  || fail "vaskorad.socket does not listen on port 10037 alone: $(unit_value vaskorad.socket ListenStream)"
[ "$(unit_value vaskorad.socket BindIPv6Only)" = both ] || fail "vaskorad.socket does not take both families"
# Any of systemd's true words would pass connections, not the listener.
case "$(unit_value vaskorad.socket Accept)" in
  1|yes|y|true|t|on) fail "vaskorad.socket passes connections, not its listener" ;;
esac

# The exposure systemd-analyze security gives them may not grow: 1.4 and 2.2 (out of 10),
# as far as this systemd's checks go (systemd-analyze security --offline, systemd 250 on).
if systemd-analyze security --help 2>/dev/null | grep -q -- --offline; then
  for limit in vaskorad.service=14 orvend@.service=22 orvend@timehost.example.service=22; do
    unit=${limit%=*}
    if ! systemd-analyze security --offline=yes --threshold="${limit#*=}" "$units/$unit" >"$scratch/out" 2>&1; then
      fail "systemd-analyze security rates $unit above ${limit#*=}/100:"
      grep -v '✓' "$scratch/out" || true
    fi
  done
fi

exit $failed
