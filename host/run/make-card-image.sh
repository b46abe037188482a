#!/usr/bin/env bash
# Makes an empty card image for the terminal program: 64 MiB, an MBR with one FAT16 partition
# from sector 2048 to the end, formatted by mkfs.fat.
#   make-card-image.sh FILE
set -euo pipefail
img=${1:?usage: make-card-image.sh FILE}
mkdir -p "$(dirname "$img")"
tmp=$(mktemp "$img.XXXXXX")
trap 'rm -f "$tmp"' EXIT
truncate -s 64M "$tmp"
printf 'label: dos\nunit: sectors\nstart=2048, type=6\n' | sfdisk -q --no-reread --no-tell-kernel "$tmp"
mkfs.fat -F 16 --offset 2048 -h 2048 "$tmp" >/dev/null
chmod 644 "$tmp"
mv "$tmp" "$img"
trap - EXIT
echo "made $img (64 MiB, FAT16 in an MBR partition)" >&2
