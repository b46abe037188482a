#!/usr/bin/env bash
# Makes the card images that fuzz inputs start from, one file per image, the same bytes on
# every run (fixed serial numbers, fixed time stamps): FAT12, FAT16 and FAT32, bare and behind an
# MBR, with subdirectories, fragmented files, a long name, an empty file and nearly full
# volumes. An input names its image by its position in this list:
#   0 fat12      1,440 KiB bare volume, subdirectories, fragmented file
#   1 fat12-full 2 MiB card, MBR (type 0x01), nearly full
#   2 fat16      8 MiB bare volume, 1 sector a cluster, multi-cluster subdirectory
#   3 fat16-full 12 MiB card, MBR (type 0x06), 4 sectors a cluster, nearly full
#   4 fat32      34 MiB bare volume, 1 sector a cluster, root over several clusters
#   5 fat32-full 36 MiB card, MBR (type 0x0B), nearly full
#   make-bases.sh DIR
set -euo pipefail
out=${1:?usage: make-bases.sh DIR}
mkdir -p "$out"
work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

export SOURCE_DATE_EPOCH=1600000000 MTOOLS_SKIP_CHECK=1
# Bytes of a given length, the same every time: the numbers 1, 2, 3 ... one a line.
seq 1 5000000 >"$work/pattern"
bytes() { head -c "$1" "$work/pattern"; }

# put IMAGE@@OFFSET HOSTNAME-LENGTH PATH
put() {
    bytes "$2" >"$work/data"
    mcopy -i "$1" "$work/data" "$3"
}

# fill IMAGE@@OFFSET: the common tree of every image.
fill() {
    local i=$1
    put "$i" 100 ::/LOG.TXT
    put "$i" 3000 ::/README.TXT
    : >"$work/empty" && mcopy -i "$i" "$work/empty" ::/EMPTY.TXT
    put "$i" 900 "::/Long name here.txt"
    mmd -i "$i" ::/SUB ::/SUB/DEEP
    put "$i" 700 ::/SUB/A.TXT
    put "$i" 2100 ::/SUB/DEEP/B.TXT
    # Small files with holes between them; FRAG.BIN then fills the holes.
    local n
    for n in 1 2 3 4 5 6 7 8; do
        put "$i" 500 "::/SUB/K$n.TXT"
        put "$i" 500 "::/H$n.TMP"
    done
    mdel -i "$i" '::/H*.TMP'
    put "$i" 9000 ::/FRAG.BIN
}

# fillup IMAGE@@OFFSET KIB-LEFT: one big file that leaves about KIB-LEFT free at the end, and two
# holes near the start of the volume, where a free-cluster search finds them early.
fillup() {
    local free
    free=$(mdir -i "$1" ::/ | awk '/bytes free/ { sub(/bytes free.*/, ""); gsub(/[^0-9]/, ""); print }')
    put "$1" $((free - $2 * 1024)) ::/BIG.BIN
    mdel -i "$1" ::/SUB/K2.TXT ::/SUB/K5.TXT
}

# bare NAME FAT KIB MKFS-OPTIONS...
bare() {
    local img=$work/$1.img
    mkfs.fat -C --invariant -i 1234ABCD -n "TOVIFUZZ" -F "$2" "${@:4}" "$img" "$3" >/dev/null
    echo "$img"
}

# partitioned NAME FAT KIB TYPE MKFS-OPTIONS...: a partition from sector 63 to the end.
partitioned() {
    local img=$work/$1.img vol=$work/$1.vol start=63
    local volkib=$((($3 * 2 - start) / 2))
    mkfs.fat -C --invariant -i 1234ABCD -n "TOVIFUZZ" -F "$2" -h $start "${@:5}" "$vol" $volkib >/dev/null
    truncate -s "$3K" "$img"
    printf 'label: dos\nlabel-id: 0x1234abcd\nunit: sectors\nstart=%d, size=%d, type=%s\n' $start $((volkib * 2)) "$4" |
        sfdisk -q --no-reread --no-tell-kernel "$img"
    dd if="$vol" of="$img" bs=512 seek=$start conv=notrunc status=none
    rm -f "$vol"
    echo "$img"
}

img=$(bare fat12 12 1440)
fill "$img"
mv "$img" "$out/0-fat12.img"

img=$(partitioned fat12-full 12 2048 1)
fill "$img@@32256"
fillup "$img@@32256" 3
mv "$img" "$out/1-fat12-full.img"

img=$(bare fat16 16 8192 -s 1)
fill "$img"
for n in $(seq 1 40); do put "$img" 30 "::/SUB/M$n.TXT"; done
mv "$img" "$out/2-fat16.img"

img=$(partitioned fat16-full 16 12288 6 -s 4)
fill "$img@@32256"
fillup "$img@@32256" 8
mv "$img" "$out/3-fat16-full.img"

img=$(bare fat32 32 34816 -s 1)
fill "$img"
for n in $(seq 1 40); do put "$img" 30 "::/R$n.TXT"; done
mv "$img" "$out/4-fat32.img"

img=$(partitioned fat32-full 32 36864 b -s 1)
fill "$img@@32256"
fillup "$img@@32256" 2
mv "$img" "$out/5-fat32-full.img"
