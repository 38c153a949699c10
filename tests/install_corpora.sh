#!/usr/bin/env bash
# Installs Debian's word lists and fortune files that the differential tests
# and the bench read, when they are missing and this user may install
# packages. Tests and bench rows that need them skip with a reason when they
# cannot be had.
set -u
need=()
[ -r /usr/share/dict/american-english ] || need+=(wamerican)
[ -r /usr/share/dict/brazilian ] || need+=(wbrazilian)
# fortunes-min holds the file fortunes; fortunes, the other English files
# of the bench's tokens/ rows (computers, people, ...)
[ -r /usr/share/games/fortunes/fortunes ] || need+=(fortunes-min)
[ -r /usr/share/games/fortunes/computers ] || need+=(fortunes)
[ -r /usr/share/games/fortunes/brasil ] || need+=(fortunes-br)
# the bench's Russian and Chinese tokens/ rows, and the corpus tests' files
[ -r /usr/share/games/fortunes/ru/citates.u8 ] || need+=(fortunes-ru)
[ -r /usr/share/games/fortunes/tang300.u8 ] || need+=(fortunes-zh)
[ ${#need[@]} -eq 0 ] && exit 0
command -v apt-get >/dev/null || { echo "no apt-get: corpus tests will skip"; exit 0; }
[ "$(id -u)" = 0 ] || { echo "not root: corpus tests will skip"; exit 0; }
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "${need[@]}" >/dev/null 2>&1 \
  || { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq "${need[@]}" >/dev/null 2>&1; } \
  || echo "could not install ${need[*]}: corpus tests will skip"
exit 0
