#!/usr/bin/env bash
# The Debian package from the outside: `cpack -G DEB` of the build gives moxname_*.deb with the
# service, its client, the unit, the unit's user, the example configuration (a conffile) and the
# man pages, its binaries stripped and their debug information in moxname-dbgsym_*.ddeb; every
# shared library the binaries need (NEEDED) comes from a package it depends on, and apt, given
# an empty package status, resolves it and all it needs from Debian 12's lists: it installs on a
# clean Debian 12. It installs with `dpkg --root` into a throwaway root (its postinst makes the user
# there and gives it the configuration), and the installed binary, started by scripts/run-local
# with the installed example configuration, serves a GetName to the installed client.
#   package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
MOX_SOURCE_DIR=$1
build=$2
# shellcheck source=tests/packaging/lib.sh
. "$MOX_SOURCE_DIR/tests/packaging/lib.sh"
work=$(mktemp -d /tmp/moxname-package.XXXXXX)
cleanup() {
  stop_run_local
  rm -rf "$work"
}
trap cleanup EXIT

echo "== cpack -G DEB"
start=$SECONDS
(cd "$work" && cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
echo "cpack: $((SECONDS - start)) s"
debs=("$work"/out/moxname_*.deb)
ddebs=("$work"/out/moxname-dbgsym_*.ddeb)
[ -f "${debs[0]}" ] || fail "no moxname_*.deb in $(ls "$work/out")"
[ -f "${ddebs[0]}" ] || fail "no moxname-dbgsym_*.ddeb in $(ls "$work/out")"
deb=${debs[0]}
ddeb=${ddebs[0]}

expected_files="./etc/moxname/config.yaml
./usr/bin/moxname
./usr/bin/moxname-call
./usr/lib/systemd/system/moxname.service
./usr/lib/sysusers.d/moxname.conf
./usr/share/doc/moxname/config.example.yaml
./usr/share/man/man1/moxname-call.1.gz
./usr/share/man/man1/moxname.1.gz"
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
[ "$files" = "$expected_files" ] || fail "the package holds:
$files
expected:
$expected_files"
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/moxname/config.yaml ] ||
  fail "config.yaml is not a conffile"

echo "== dependencies: every library the binaries need comes from a package in Depends"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
depends_names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
mkdir -p "$work/x"
dpkg-deb -x "$deb" "$work/x"
for bin in moxname moxname-call; do
  while read -r lib; do
    owner=
    for candidate in "$lib" "/usr$lib" "${lib#/usr}" "$(realpath "$lib")"; do
      owner=$(dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1) && [ -n "$owner" ] && break
    done
    [ -n "$owner" ] || fail "$bin loads $lib, which no package owns"
    grep -qxF "$owner" <<<"$depends_names" ||
      fail "$bin loads $lib from $owner, which Depends does not name"
  done < <(ldd "$work/x/usr/bin/$bin" | awk -v needed=" $(readelf -d "$work/x/usr/bin/$bin" |
    sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')" \
    '$2 == "=>" && $3 ~ /^\// && index(needed, " " $1 " ") { print $3 }')
done

echo "== apt installs it on a clean Debian 12: its dependencies resolve on an empty system"
if compgen -G "/var/lib/apt/lists/*_Packages*" >/dev/null; then
  : >"$work/empty-status"
  apt-get -s -o Dir::State::status="$work/empty-status" -o Debug::NoLocking=true \
    install "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get -s install"; }
  grep -q '^Conf moxname (' "$work/apt.log" || { cat "$work/apt.log" >&2; fail "apt would not install it"; }
  echo "apt on an empty system would install $(grep -c '^Inst ' "$work/apt.log") packages"
elif [ "${CI:-}" = true ]; then
  fail "no apt package lists (apt-get update) to resolve the dependencies against"
else
  echo "NOTE: no apt package lists (apt-get update): the clean-system resolution is left out"
fi

echo "== stripped binaries, debug information in the dbgsym package"
mkdir -p "$work/dbg"
dpkg-deb -x "$ddeb" "$work/dbg"
for bin in moxname moxname-call; do
  elf=$work/x/usr/bin/$bin
  ! readelf -S "$elf" | grep -q '\.debug_info' || fail "$bin still has debug information"
  ! readelf -s "$elf" | grep -q ' FUNC .* main$' || fail "$bin still has its symbol table"
  id=$(readelf -n "$elf" | awk '/Build ID/ { print $3 }')
  [ -n "$id" ] || fail "$bin has no build ID"
  debug=$work/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -f "$debug" ] || fail "no debug file for $bin (build ID $id) in the dbgsym package"
  readelf -S "$debug" | grep -q '\.debug_info' || fail "$debug has no debug information"
done

echo "== dpkg --root into a throwaway root"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
printf 'root:*::0:99999:7:::\n' >"$root/etc/shadow"
printf 'root:*::\n' >"$root/etc/gshadow"
# Not root: fakeroot keeps the owners the postinst sets in a file the checks read back.
as_root=()
read_root=()
if [ "$(id -u)" != 0 ]; then
  as_root=(fakeroot -s "$work/fakeroot.state")
  read_root=(fakeroot -i "$work/fakeroot.state")
fi
# Nothing of Depends is in the throwaway root; they were checked above.
"${as_root[@]}" dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root \
  --log=/dev/null -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
grep -q '^ii  moxname ' < <(dpkg --root="$root" -l moxname 2>/dev/null) ||
  fail "moxname is not installed in the throwaway root: $(cat "$work/dpkg.log")"
entry=$(grep '^moxname:' "$root/etc/passwd") || fail "the postinst made no user moxname"
IFS=: read -r _ _ uid gid _ home shell <<<"$entry"
[ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] || fail "moxname's uid $uid is not a system uid"
[ "$shell" = /usr/sbin/nologin ] && [ "$home" = /nonexistent ] || fail "moxname: $entry"
conf_stat=$("${read_root[@]}" stat -c '%a %u %g' "$root/etc/moxname/config.yaml")
[ "$conf_stat" = "640 0 $gid" ] || fail "config.yaml: mode, owner, group $conf_stat"
grep -qx 'User=moxname' "$root/usr/lib/systemd/system/moxname.service" || fail "the unit's user"
grep -qx 'ExecStartPre=/usr/bin/moxname --check-config' \
  "$root/usr/lib/systemd/system/moxname.service" || fail "the unit's ExecStartPre"
grep -qx 'WorkingDirectory=/etc/moxname' "$root/usr/lib/systemd/system/moxname.service" ||
  fail "the unit's working directory"
(cd "$root/etc/moxname" && "$root/usr/bin/moxname" --check-config) >"$work/check.out" 2>&1 ||
  fail "the installed example does not pass --check-config: $(cat "$work/check.out")"

echo "== the installed binary serves a GetName on the local stack"
start_run_local "$build" "$work/run" MOX_MOXNAME="$root/usr/bin/moxname" \
  MOX_CONFIG_EXAMPLE="$root/etc/moxname/config.yaml"
wait_for 60 accepts "$MOX_RPC_PORT" || {
  cat "$work/run/run-local.err" >&2
  fail "the installed service does not accept on $MOX_RPC_PORT"
}
got=$("$root/usr/bin/moxname-call" --addr "127.0.0.1:$MOX_RPC_PORT" GetName login)
[ "$got" = 'App:"login" Name:"login-1"' ] || fail "GetName login answered: $got"
stop_run_local
[ "$run_local_status" = 0 ] || fail "the installed service ended with $run_local_status"
echo "PASS"
