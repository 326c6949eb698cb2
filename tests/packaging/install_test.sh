#!/usr/bin/env bash
# `cmake --install` from the outside: into a temporary prefix it puts the service, its client,
# the man pages, the unit (its paths inside that prefix, accepted by systemd-analyze verify), the
# unit's user and the example configuration; with --strip under DESTDIR and the prefix /usr it
# gives exactly the files of the Debian package: the same paths and modes, the same bytes, and
# the same binaries (build IDs) stripped alike.
#   install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
MOX_SOURCE_DIR=$1
build=$2
# shellcheck source=tests/packaging/lib.sh
. "$MOX_SOURCE_DIR/tests/packaging/lib.sh"
work=$(mktemp -d /tmp/moxname-install.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== cmake --install --prefix <temporary>"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install"; }
expected="bin/moxname
bin/moxname-call
etc/moxname/config.yaml
lib/systemd/system/moxname.service
lib/sysusers.d/moxname.conf
share/doc/moxname/config.example.yaml
share/man/man1/moxname-call.1.gz
share/man/man1/moxname.1.gz"
got=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
[ "$got" = "$expected" ] || fail "the prefix holds:
$got
expected:
$expected"
unit=$prefix/lib/systemd/system/moxname.service
grep -qx "ExecStart=$prefix/bin/moxname" "$unit" || fail "ExecStart: $(grep ExecStart= "$unit")"
grep -qx "ExecStartPre=$prefix/bin/moxname --check-config" "$unit" || fail "ExecStartPre"
grep -qx "WorkingDirectory=$prefix/etc/moxname" "$unit" || fail "WorkingDirectory"
grep -qx 'Restart=always' "$unit" || fail "Restart"
grep -qx 'User=moxname' "$unit" || fail "User"
cmp "$prefix/etc/moxname/config.yaml" "$MOX_SOURCE_DIR/deploy/config.example.yaml" ||
  fail "config.yaml is not the example"
[ "$(stat -c %a "$prefix/etc/moxname/config.yaml")" = 640 ] || fail "config.yaml is readable by all"
if command -v systemd-analyze >/dev/null 2>&1; then
  systemd-analyze verify --man=no "$unit" >"$work/verify.log" 2>&1 &&
    ! grep -q . "$work/verify.log" || { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
fi
(cd "$prefix/etc/moxname" && "$prefix/bin/moxname" --check-config) >"$work/check.out" 2>&1 ||
  fail "the installed example does not pass --check-config: $(cat "$work/check.out")"

echo "== DESTDIR=... cmake --install --prefix /usr --strip, against the package"
DESTDIR=$work/destdir cmake --install "$build" --prefix /usr --strip >"$work/install2.log" 2>&1 ||
  { cat "$work/install2.log" >&2; fail "cmake --install --strip"; }
(cd "$work" && cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
mkdir -p "$work/deb"
dpkg-deb -x "$work"/out/moxname_*.deb "$work/deb"
listing() { (cd "$1" && find . -type f -printf '%p %m\n' | sort); }
[ "$(listing "$work/destdir")" = "$(listing "$work/deb")" ] || fail "the files differ:
$(diff <(listing "$work/destdir") <(listing "$work/deb"))"
while read -r path _; do
  a=$work/destdir/$path
  b=$work/deb/$path
  if [ "$(head -c 4 "$a" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
    id_a=$(readelf -n "$a" | awk '/Build ID/ { print $3 }')
    id_b=$(readelf -n "$b" | awk '/Build ID/ { print $3 }')
    [ -n "$id_a" ] && [ "$id_a" = "$id_b" ] || fail "$path: build IDs $id_a and $id_b"
    for f in "$a" "$b"; do
      ! readelf -S "$f" | grep -q -e '\.debug_info' -e '\.symtab' || fail "$f is not stripped"
    done
  else
    cmp "$a" "$b" || fail "$path differs between the install and the package"
  fi
done < <(listing "$work/destdir")
echo "PASS"
