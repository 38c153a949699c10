#!/usr/bin/env bash
# The CPython builds that pyenv cannot give here, made from Debian's packages
# through the mirror apt is already configured with, and cached outside the
# clone so that a second run costs seconds:
#
#   root       a Debian sid root (forky when sid cannot be made) holding
#              python3.14 and python3.15 with their headers, a compiler,
#              make and cmake; run commands in it with tools/in_root.sh
#   ft         CPython 3.13 built with --disable-gil from Debian's python3.13
#              source package (the free-threaded build)
#   ft-tsan    the same, with --with-thread-sanitizer
#
# `path-ft`, `path-ft-tsan` and `path-root` print where each is, and
# `path-tsan-suppressions` where CPython's own ThreadSanitizer suppressions of
# the free-threaded build are (in the unpacked sources).
#
# With no argument it makes `root` and `ft`. NORQUILL_INTERPRETERS names the
# cache folder (default ~/.cache/norquill-interpreters). Each product is made
# in a scratch folder and moved into place only when complete, so an
# interrupted run leaves nothing half made. On failure the script prints one
# line that says why and exits 1.
set -euo pipefail

CACHE=${NORQUILL_INTERPRETERS:-$HOME/.cache/norquill-interpreters}
ROOT=$CACHE/root
ROOT_PACKAGES=python3.14-dev,python3.14-venv,python3.15-dev,python3.15-venv,g++,make,cmake,git,ca-certificates,strace
# What a complete root was made with: another list makes it again.
ROOT_STAMP="minbase $ROOT_PACKAGES"
# The branches tried for the root and for the source package, in order.
SUITES=(sid forky trixie)
LOG=$CACHE/log

die() { echo "interpreters: $*" >&2; exit 1; }

# The mirror of Debian's main archive, as apt's own configuration names it
# (deb822 .sources files first, then one-line .list files).
debian_mirror() {
    local uri
    uri=$(awk 'tolower($1) == "uris:" { for (i = 2; i <= NF; i++) print $i }' \
        /etc/apt/sources.list.d/*.sources 2>/dev/null \
        | grep -E '/debian/?$' | head -n 1 || true)
    if [ -z "$uri" ]; then
        uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }' \
            /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
            | grep -E '/debian/?$' | head -n 1 || true)
    fi
    [ -n "$uri" ] || die "no Debian mirror in apt's configuration"
    echo "${uri%/}"
}

need_root_user() { [ "$(id -u)" = 0 ] || die "$1 needs root (debootstrap, chroot)"; }

make_root() {
    if [ -f "$ROOT/.norquill-root" ] && [ "$(cat "$ROOT/.norquill-root")" = "$ROOT_STAMP" ]; then
        return 0
    fi
    need_root_user "the Debian root"
    command -v debootstrap > /dev/null || {
        apt-get update -qq > /dev/null 2>&1 || true
        apt-get install -y -qq debootstrap > /dev/null 2>&1 || die "debootstrap cannot be installed"
    }
    local mirror suite scratch made=""
    mirror=$(debian_mirror)
    mkdir -p "$CACHE"
    scratch=$CACHE/root.partial
    for suite in "${SUITES[@]:0:2}"; do
        rm -rf "$scratch"
        # forky is not known to every debootstrap: its script is sid's.
        if debootstrap --variant=minbase --include="$ROOT_PACKAGES" "$suite" "$scratch" \
            "$mirror" /usr/share/debootstrap/scripts/sid > "$LOG.root-$suite" 2>&1; then
            made=$suite
            break
        fi
    done
    [ -n "$made" ] || die "no Debian root: debootstrap failed for sid and forky (see $LOG.root-*)"
    # pip inside the root reaches the same package index as the host's.
    cp /etc/ssl/certs/ca-certificates.crt "$scratch/etc/ssl/certs/ca-certificates.crt"
    [ -f /etc/pip.conf ] && cp /etc/pip.conf "$scratch/etc/pip.conf"
    cp /etc/resolv.conf "$scratch/etc/resolv.conf" 2> /dev/null || true
    echo "$made" > "$scratch/.norquill-suite"
    echo "$ROOT_STAMP" > "$scratch/.norquill-root"
    rm -rf "$ROOT"
    mv "$scratch" "$ROOT"
    echo "interpreters: Debian $made root in $ROOT:" \
        "$(chroot "$ROOT" python3.14 -V) $(chroot "$ROOT" python3.15 -V)"
}

# --- the free-threaded 3.13, from Debian's source package

# apt-get or apt-cache ($1) with a configuration of its own that lists only deb-src lines for the
# suites above, so the host's lists are neither read nor changed.
src_apt() {
    local tool=$1 dir=$CACHE/apt-src
    shift
    mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/etc"
    if [ ! -f "$dir/etc/sources.list" ]; then
        local mirror suite
        mirror=$(debian_mirror)
        : > "$dir/etc/sources.list.tmp"
        for suite in "${SUITES[@]}"; do
            echo "deb-src $mirror $suite main" >> "$dir/etc/sources.list.tmp"
        done
        mv "$dir/etc/sources.list.tmp" "$dir/etc/sources.list"
    fi
    "$tool" -o Dir::Etc::SourceList="$dir/etc/sources.list" -o Dir::Etc::SourceParts=/nonexistent \
        -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" "$@"
}

# The unpacked upstream sources of the newest python3.13 that the mirror
# serves, into $CACHE/python3.13-src; echoes the version.
fetch_python313() {
    local src=$CACHE/python3.13-src
    if [ -f "$src/.norquill-version" ]; then
        cat "$src/.norquill-version"
        return 0
    fi
    command -v dpkg-source > /dev/null || apt-get install -y -qq dpkg-dev > /dev/null 2>&1 || true
    src_apt apt-get update -qq > "$LOG.apt-src" 2>&1 || die "apt could not read the source lists (see $LOG.apt-src)"
    local versions version work got=""
    versions=$(src_apt apt-cache showsrc python3.13 2> /dev/null | awk '/^Version:/ { print $2 }' | sort -urV)
    [ -n "$versions" ] || die "no python3.13 source package in sid, forky or trixie"
    work=$CACHE/python3.13-src.partial
    for version in $versions; do
        rm -rf "$work" && mkdir -p "$work"
        if (cd "$work" && src_apt apt-get source --download-only "python3.13=$version") >> "$LOG.apt-src" 2>&1; then
            got=$version
            break
        fi
    done
    [ -n "$got" ] || die "no python3.13 source package could be downloaded (see $LOG.apt-src)"
    local orig
    orig=$(ls "$work"/python3.13_*.orig.tar.xz | head -n 1)
    mkdir -p "$work/unpacked"
    tar -xJf "$orig" -C "$work/unpacked" --strip-components=1
    echo "$got" > "$work/unpacked/.norquill-version"
    rm -rf "$src"
    mv "$work/unpacked" "$src"
    rm -rf "$work"
    echo "$got"
}

# Builds a free-threaded 3.13 into $CACHE/$1 with the extra configure flags.
build_ft() {
    local name=$1
    shift
    local prefix=$CACHE/$name
    [ -x "$prefix/bin/python3.13t" ] && return 0
    local version build
    version=$(fetch_python313)
    for tool in gcc make; do
        command -v $tool > /dev/null || die "$name needs $tool"
    done
    # The headers a full build wants (ssl above all: pip needs it); a missing
    # one only leaves its module out.
    local headers=(libssl-dev libffi-dev zlib1g-dev libbz2-dev liblzma-dev libsqlite3-dev
        libreadline-dev)
    apt-get install -y -qq "${headers[@]}" > /dev/null 2>&1 \
        || { apt-get update -qq > /dev/null 2>&1 && apt-get install -y -qq "${headers[@]}" > /dev/null 2>&1; } \
        || true
    build=$CACHE/$name.build
    rm -rf "$build" "$prefix.partial"
    cp -a "$CACHE/python3.13-src" "$build"
    (
        cd "$build"
        ./configure --disable-gil --prefix="$prefix" "$@"
        make -j"$(nproc)"
        make install
    ) > "$LOG.$name" 2>&1 || die "building $name (Debian's $version) failed (see $LOG.$name)"
    [ -x "$prefix/bin/python3.13t" ] || die "$name: no python3.13t after make install"
    "$prefix/bin/python3.13t" -c "import ssl, zlib" 2> /dev/null \
        || die "$name: built without ssl or zlib (their headers could not be installed)"
    rm -rf "$build"
    echo "interpreters: $("$prefix/bin/python3.13t" -VV | head -n 1) in $prefix"
}

main() {
    mkdir -p "$CACHE"
    local what=("$@")
    [ ${#what[@]} -gt 0 ] || what=(root ft)
    for one in "${what[@]}"; do
        case $one in
            root) make_root ;;
            ft) build_ft ft ;;
            ft-tsan) build_ft ft-tsan --with-thread-sanitizer ;;
            path-root) echo "$ROOT" ;;
            path-ft) echo "$CACHE/ft/bin/python3.13t" ;;
            path-ft-tsan) echo "$CACHE/ft-tsan/bin/python3.13t" ;;
            # CPython's own suppressions for the races inside the interpreter
            path-tsan-suppressions) echo "$CACHE/python3.13-src/Tools/tsan/suppressions_free_threading.txt" ;;
            *) die "unknown product '$one' (root, ft, ft-tsan)" ;;
        esac
    done
}

main "$@"
