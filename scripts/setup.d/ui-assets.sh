#!/usr/bin/env bash
# Fetches the pages' fonts and icons from the npm registry into ui/vendor/ (git-ignored),
# where the asset packer takes them with the rest of ui/: Inter (the text, in the Latin,
# Cyrillic and Greek parts of its variable face, and numbers) and Big Shoulders
# Display (the word mark, big numerals) under the SIL Open Font License 1.1, and the
# regular and fill weights of the Phosphor icons the pages use, under the MIT licence,
# each with its licence text. `npm pack` only downloads the tarballs (no install scripts
# run); each tarball's digest is pinned. Quick when that set is already there.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
vendor="$root/ui/vendor"
stamp="$root/third_party/ui-assets.version"

inter="@fontsource-variable/inter@5.3.2"
inter_sha="3f4591ec7f7cf1763ce7afb6dc8c4c351ae7c942f18ec344491acb231b27a409"
shoulders="@fontsource/big-shoulders-display@5.3.0"
shoulders_sha="2b1193236ad6a1e801780541347a6d1b46bd11e866098edf492a87fdccc8849c"
phosphor="@phosphor-icons/core@2.1.1"
phosphor_sha="313332be6190b724da24107addd781799b48bf76b13963f24501112ffe1baadd"
# The icons the pages draw (ui/lib/icons.css names them).
icons=(caret-left microphone microphone-slash monitor cursor hand dots-three info warning arrows-out crosshair
  hand-pointing x push-pin caret-up headphones video-camera keyboard eye sidebar-simple chat-circle
  sliders-horizontal shield-check key play stop speaker-high speaker-slash monitor-arrow-up translate)
# The parts of Inter's variable face the text face is made of (ui/lib/ui.css).
inter_parts=(latin latin-ext cyrillic cyrillic-ext greek)
want="$inter ${inter_parts[*]} $shoulders $phosphor ${icons[*]}"

if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
  exit 0
fi
echo "setup: fetching the pages' fonts and icons"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# pack NAME@VERSION SHA DIR: the package's tarball, checked, unpacked into $work/DIR.
pack() {
  local file
  file="$(cd "$work" && npm pack --silent "$1" | tail -n 1)"
  local got
  got="$(sha256sum "$work/$file" | cut -d' ' -f1)"
  if [[ "$got" != "$2" ]]; then
    echo "setup: $1 has digest $got, expected $2" >&2
    exit 1
  fi
  mkdir -p "$work/$3"
  tar -xzf "$work/$file" -C "$work/$3"
}
pack "$inter" "$inter_sha" inter
pack "$shoulders" "$shoulders_sha" shoulders
pack "$phosphor" "$phosphor_sha" phosphor

out="$work/out"
mkdir -p "$out/fonts" "$out/icons/regular" "$out/icons/fill"
for part in "${inter_parts[@]}"; do
  install -m 0644 "$work/inter/package/files/inter-$part-wght-normal.woff2" "$out/fonts/"
done
install -m 0644 "$work/inter/package/LICENSE" "$out/fonts/OFL-Inter.txt"
install -m 0644 "$work/shoulders/package/files/big-shoulders-display-latin-700-normal.woff2" "$out/fonts/"
install -m 0644 "$work/shoulders/package/LICENSE" "$out/fonts/OFL-BigShouldersDisplay.txt"
install -m 0644 "$work/phosphor/package/LICENSE" "$out/PHOSPHOR-LICENSE.txt"
for n in "${icons[@]}"; do
  install -m 0644 "$work/phosphor/package/assets/regular/$n.svg" "$out/icons/regular/$n.svg"
  install -m 0644 "$work/phosphor/package/assets/fill/$n-fill.svg" "$out/icons/fill/$n.svg"
done

mkdir -p "$vendor"
rm -rf "$vendor/fonts" "$vendor/icons"
mv "$out/fonts" "$out/icons" "$vendor/"
mv "$out/PHOSPHOR-LICENSE.txt" "$vendor/"
mkdir -p "$(dirname "$stamp")"
echo "$want" > "$stamp"
