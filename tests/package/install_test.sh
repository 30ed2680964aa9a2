#!/usr/bin/env bash
# The package on a clean Debian 12 root, the way the program's own update installs it:
# its dependencies come from Debian's archive, the package is copied into a fresh folder
# under /var/cache and installed with apt-get; the installed program then starts without
# windows against the local stand-ins (the service and relay of qv-local-stack, on this
# machine's loopback) and ends cleanly; purging the package leaves the root as it was
# before the install.
#   install_test.sh PACKAGE BASE_TARBALL WORK_DIR LOCAL_STACK
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=debroot.sh
source "$here/debroot.sh"
debroot_needs
package="$1" base="$2" work="$3" stack_program="$4"
root="$work/root"
fail() { echo "FAILED: $*" >&2; exit 1; }
cleanup() {
  [[ -n "${stack:-}" ]] && { kill "$stack" 2>/dev/null || true; wait "$stack" 2>/dev/null || true; }
  rm -rf "$root"
}
trap cleanup EXIT

version="$(dpkg-deb -f "$package" Version)"
debroot_unpack "$base" "$root"
cp "$package" "$root/tmp/package.deb"

# What the package asks for alone first (apt-get also installs what it recommends), so that
# what the package itself adds and leaves can be seen.
wants="$(dpkg-deb -f "$package" Depends)"
recommends="$(dpkg-deb -f "$package" Recommends)"
[[ -n "$recommends" ]] && wants+=", $recommends"
in_root "$root" apt-get satisfy -y -q "$wants" >"$work/deps.log" 2>&1 ||
  { tail -n 30 "$work/deps.log" >&2; fail "the package's dependencies do not install from Debian's archive"; }
debroot_files "$root" >"$work/before.txt"

# As the update's root step does it.
in_root "$root" /bin/sh -c 'set -e; d=$(/usr/bin/mktemp -d /var/cache/quorvel-update.XXXXXX); /bin/cp /tmp/package.deb "$d/u.deb"; /usr/bin/apt-get install -y "$d/u.deb"; /bin/rm -rf "$d"' \
  >"$work/install.log" 2>&1 || { tail -n 30 "$work/install.log" >&2; fail "apt-get did not install the package"; }
[[ "$(in_root "$root" dpkg-query -W -f '${Status} ${Version}' quorvel-session)" == "install ok installed $version" ]] ||
  fail "dpkg does not list quorvel-session $version as installed"
for f in /usr/bin/QuorvelSession /usr/bin/quorvel-voice-translate /usr/lib/quorvel-session/libonnxruntime.so.1 \
  /usr/share/applications/com.quorvel.session.desktop /usr/share/metainfo/com.quorvel.session.metainfo.xml \
  /usr/share/icons/hicolor/48x48/apps/com.quorvel.session.png /usr/share/doc/quorvel-session/copyright; do
  [[ -e "$root$f" ]] || fail "$f is not installed"
done
grep -qx 'MimeType=x-scheme-handler/quorvel-session;' "$root/usr/share/applications/com.quorvel.session.desktop" ||
  fail "the desktop entry does not register the join links"
# Every library the installed programs need resolves inside the root.
for exe in /usr/bin/QuorvelSession /usr/bin/quorvel-voice-translate /usr/lib/quorvel-session/libonnxruntime.so.1; do
  missing="$(in_root "$root" ldd "$exe" | grep 'not found' || true)"
  [[ -z "$missing" ]] || fail "$exe lacks libraries in a clean root: $missing"
done

# The local stand-ins, and the installed program started against them without a display.
coproc STACK { exec "$stack_program" 2>"$work/stack.log"; }
stack=$STACK_PID
env_lines=""
while IFS= read -r line <&"${STACK[0]}"; do
  [[ "$line" == ready ]] && break
  env_lines+="$line"$'\n'
done
[[ -n "$env_lines" ]] || fail "qv-local-stack did not start: $(cat "$work/stack.log")"
eval "$env_lines"
mkdir -p "$root/tmp/user/data" "$root/tmp/user/run"
chmod 700 "$root/tmp/user/run"
cp "$QV_SEAM_CA" "$root/tmp/user/ca.pem"
in_root "$root" env HOME=/tmp/user XDG_DATA_HOME=/tmp/user/data XDG_RUNTIME_DIR=/tmp/user/run QV_HEADLESS_QUIT=1 \
  QV_SEAM_ROUTES="$QV_SEAM_ROUTES" QV_SEAM_CA=/tmp/user/ca.pem QV_SEAM_SITE_KEYS="$QV_SEAM_SITE_KEYS" \
  /usr/bin/QuorvelSession >"$work/program.log" 2>&1 || { cat "$work/program.log" >&2; fail "the installed program did not start and end cleanly"; }
program_log="$root/tmp/user/data/com.quorvel.session/logs/quorvel-session.log"
grep -q "Quorvel Session $version starting on linux" "$program_log" ||
  { cat "$program_log" >&2; fail "the installed program does not report version $version"; }

in_root "$root" apt-get purge -y quorvel-session >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "apt-get purge failed"; }
[[ -z "$(in_root "$root" dpkg-query -W -f '${Status}' quorvel-session 2>/dev/null || true)" ]] ||
  fail "dpkg still knows quorvel-session after the purge"
debroot_files "$root" >"$work/after.txt"
if ! diff -u "$work/before.txt" "$work/after.txt" >"$work/left.diff"; then
  cat "$work/left.diff" >&2
  fail "the purge left the root changed"
fi
echo "installed, started and purged $package in a clean root"
