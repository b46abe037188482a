#!/usr/bin/env bash
# The size figures of README.md against what the commands print today: the library's code and
# the RAM of its records (scripts/lib-size.sh, make size-lib) and the board image's sections and
# budgets (make firmware: the target build's tovi.size), with the Supervisor stack, IRQ stack and
# heap measured by make test on the simulated board when that measurement is there.
#   scripts/readme-sizes.sh --check  [TARGET-BUILD]   the figures that differ; fails when any do
#   scripts/readme-sizes.sh --update [TARGET-BUILD]   writes today's figures into README.md
# TARGET-BUILD: the target preset's build directory (default build/target).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-} build=${2:-$root/build/target}
case $mode in
--check | --update) ;;
-h | --help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
*) echo "usage: scripts/readme-sizes.sh --check | --update [TARGET-BUILD]" >&2; exit 2 ;;
esac
size=$build/firmware/tovi.size
[ -f "$size" ] || { echo "readme-sizes.sh: $size is missing (make firmware writes it)" >&2; exit 1; }

# 12345 -> 12,345
n() { echo "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }
lib=$(bash "$root/scripts/lib-size.sh")
row() { echo "$lib" | awk -v name="$1" -v col="$2" 'index($0, "  " name " ") == 1 { print $(NF - col) }'; }
fs_thumb=$(row "file-system layers" 1) fs_arm=$(row "file-system layers" 0)
card_thumb=$(row "card access" 1) card_arm=$(row "card access" 0)
all_thumb=$(row "whole library" 1) all_arm=$(row "whole library" 0)
record() { echo "$lib" | awk -v name="$1" '$1 == name { print $2 }'; }
aggregate=$(record ToviFileSystem) cache=$(record IOManager) file=$(record File) held=$(record FileHeldSector)
dirlist=$(record DirList)

field() { sed -n "$1" "$size" | head -n 1; }
code=$(field 's/.*code and constants \([0-9]*\).*/\1/p')
data=$(field 's/.*sizes text [0-9]*, data \([0-9]*\).*/\1/p')
bss=$(field 's/.*, bss \([0-9]*\) bytes.*/\1/p')
flash=$(field 's/^ *flash \([0-9]*\) of.*/\1/p')
ram=$(field 's/.* = \([0-9]*\) of [0-9]* bytes.*/\1/p')
deepest=$(field 's/^ *\([0-9]*\) bytes: main .*/\1/p')
for v in fs_thumb fs_arm card_thumb card_arm all_thumb all_arm aggregate cache file held dirlist code data bss flash ram deepest; do
  [ -n "${!v}" ] || { echo "readme-sizes.sh: no figure for $v in the output of lib-size.sh or $size" >&2; exit 1; }
done

# Each figure where the README gives it; whitespace between words may be a line break.
export fs_thumb=$(n $fs_thumb) fs_arm=$(n $fs_arm) card_thumb=$(n $card_thumb) card_arm=$(n $card_arm)
export all_thumb=$(n $all_thumb) all_arm=$(n $all_arm) aggregate=$(n $aggregate) cache=$(n $cache)
export file=$(n $file) held=$(n $held) dirlist=$(n $dirlist) code=$(n $code) data=$(n $data) bss=$(n $bss)
export flash=$(n $flash) ram=$(n $ram) deepest=$(n $deepest)
measured=$build/firmware/tovi.elf.stack
if [ "$mode" = --update ] && [ -f "$measured" ]; then
  export svc=$(n "$(sed -n 's/.*Supervisor stack \([0-9]*\) bytes.*/\1/p' "$measured")")
  export irq=$(n "$(sed -n 's/.*IRQ stack \([0-9]*\) bytes.*/\1/p' "$measured")")
  export heap=$(n "$(sed -n 's/.*heap \([0-9]*\) bytes.*/\1/p' "$measured")")
fi
want=$(mktemp)
trap 'rm -f "$want"' EXIT
perl -0pe '
  s/(\| file-system layers \(lib\/src\/\*\.cpp\) \| )[\d,]+ \| [\d,]+ \|/$1$ENV{fs_thumb} | $ENV{fs_arm} |/;
  s/(\| card access \([^|]*\) \| )[\d,]+ \| [\d,]+ \|/$1$ENV{card_thumb} | $ENV{card_arm} |/;
  s/(\| whole library \| )[\d,]+ \| [\d,]+ \|/$1$ENV{all_thumb} | $ENV{all_arm} |/;
  s/(RAM:\s+`ToviFileSystem`\s+)[\d,]+(\s+bytes\s+\(the\s+cache\s+)[\d,]+/$1$ENV{aggregate}$2$ENV{cache}/;
  s/(a\s+`File`\s+)[\d,]+(\s+\()[\d,]+(\s+of\s+them)/$1$ENV{file}$2$ENV{held}$3/;
  s/(a\s+`DirList`\s+)[\d,]+/$1$ENV{dirlist}/;
  s/(`tovi\.elf`\s+holds\s+)[\d,]+(\s+bytes\s+of\s+code,\s+)[\d,]+(\s+of\s+initialised\s+data\s+and\s+)[\d,]+(\s+of\s+zero-initialised\s+data:\s+)[\d,]+/$1$ENV{code}$2$ENV{data}$3$ENV{bss}$4$ENV{flash}/;
  s/(budget\s+for\s+the\s+Supervisor\s+stack:\s+)[\d,]+(\s+bytes)/$1$ENV{ram}$2/;
  s/(`-fstack-usage`\s+gives\s+)[\d,]+/$1$ENV{deepest}/;
  if (defined $ENV{svc} && $ENV{svc} ne "") {
    s/(commands:\s+Supervisor\s+stack\s+)[\d,]+(\s+bytes)/$1$ENV{svc}$2/;
    s/(IRQ\s+stack\s+)[\d,]+(\s+bytes,\s+heap\s+)[\d,]+(\s+bytes)/$1$ENV{irq}$2$ENV{heap}$3/;
  }
' "$root/README.md" >"$want"

if cmp -s "$root/README.md" "$want"; then
  [ "$mode" = --update ] && echo "README.md: the size figures are today's"
  exit 0
fi
if [ "$mode" = --update ]; then
  cp "$want" "$root/README.md"
  echo "README.md: size figures updated"
  exit 0
fi
echo "README.md: size figures differ from what make size-lib and make firmware print today" \
  "(make readme-sizes writes them):" >&2
diff "$root/README.md" "$want" | grep '^[<>]' >&2
exit 1
