# Clean Debian 12 roots for the package tests (sourced by them; needs root).
#
# A root is made by mmdebstrap from Debian's own packages: the "apt" variant (essential
# packages and apt, nothing of this machine's), with apt's package lists kept so that apt
# inside the root resolves dependencies as on a fresh system. Every .deb that a root
# downloads, for itself or for the package's dependencies, is kept in one cache folder
# (QV_DEB_CACHE, by default ~/.cache/quorvel-session/debs) and offered to the next root:
# apt checks each cached file against the archive's signed lists before it uses it, so a
# later run downloads only what changed.
#
# Commands run inside a root through `in_root ROOT CMD...`: a private mount namespace with
# /proc, /dev and the deb cache mounted in, then chroot. The network namespace is this
# machine's, so the root reaches the local stand-ins on 127.0.0.1.

debroot_cache="${QV_DEB_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvel-session/debs}"
debroot_mirrors=(
  "deb http://deb.debian.org/debian bookworm main"
  "deb http://deb.debian.org/debian bookworm-updates main"
  "deb http://deb.debian.org/debian-security bookworm-security main"
)

# debroot_needs: exits 77 (the tests' "skipped") where a root cannot be made.
debroot_needs() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "skipped: making a Debian root needs root" >&2
    exit 77
  fi
  for tool in mmdebstrap unshare chroot; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (scripts/setup installs it)" >&2; exit 77; }
  done
}

# debroot_make TARBALL: a fresh base root, written as a tarball.
debroot_make() {
  local tarball="$1"
  mkdir -p "$debroot_cache" "$(dirname "$tarball")"
  # mmdebstrap reads further mirrors from a standard input that is not a terminal.
  mmdebstrap --variant=apt --mode=root --format=tar --skip=cleanup/apt/lists --skip=essential/unlink \
    --setup-hook="mkdir -p \"\$1/var/cache/apt/archives\"; find '$debroot_cache' -maxdepth 1 -name '*.deb' -exec cp -t \"\$1/var/cache/apt/archives\" {} +" \
    --customize-hook="sync-out /var/cache/apt/archives '$debroot_cache'" \
    bookworm "$tarball.tmp" "${debroot_mirrors[@]}" </dev/null
  mv "$tarball.tmp" "$tarball"
}

# debroot_unpack TARBALL DIR: a root of its own for one test.
debroot_unpack() {
  rm -rf "$2"
  mkdir -p "$2"
  tar -xf "$1" -C "$2"
  cp /etc/resolv.conf "$2/etc/resolv.conf"
}

# in_root ROOT CMD...: runs CMD as root inside ROOT.
in_root() {
  local root="$1"
  shift
  mkdir -p "$debroot_cache"
  unshare -m --propagation private -- /bin/sh -c '
    set -e
    r="$1"; cache="$2"; shift 2
    mount --rbind /dev "$r/dev"
    mount -t proc proc "$r/proc"
    mount --bind "$cache" "$r/var/cache/apt/archives"
    exec chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"
  ' sh "$root" "$debroot_cache" "$@"
}

# debroot_files ROOT: every path in the root with its kind and mode, less what the system
# itself keeps changing (logs, apt's and dpkg's own records and caches, temporary folders).
debroot_files() {
  (cd "$1" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./tmp -o -path ./var/tmp -o -path ./run \
    -o -path ./var/log -o -path ./var/cache/apt -o -path ./var/cache/debconf -o -path ./var/cache/ldconfig \
    -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./root \) -prune -o -printf '%p %y %m\n' | LC_ALL=C sort)
}
