#!/usr/bin/env bash
# Runs a command inside the Debian root of tools/interpreters.sh, in this
# clone, which the root sees at the same absolute path (and ../shared beside
# it, read-only, when it exists), so that paths and venvs mean the same
# inside and out:
#
#   bash tools/in_root.sh make test PYTHON=python3.14
#
# The mounts live in a mount namespace of the command's own: they go when it
# ends, and several commands can run in the root at once.
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "in_root.sh: needs root (mount namespaces, chroot)" >&2; exit 1; }
here=$(cd "$(dirname "$0")/.." && pwd)
root=$(bash "$here/tools/interpreters.sh" path-root)
[ -f "$root/.norquill-root" ] || bash "$here/tools/interpreters.sh" root
[ $# -gt 0 ] || set -- bash
shared=$(cd "$here/.." && pwd)/shared

# Environment that crosses into the root: what the Makefile and the tests
# read, and nothing of the host's paths.
pass=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive)
for name in CI TIKTOKEN_CACHE_DIR PYTEST_ARGS BENCH_ARGS NORQUILL_PORTABLE MAKEFLAGS \
    PIP_DEFAULT_TIMEOUT PIP_CERT REQUESTS_CA_BUNDLE SSL_CERT_FILE; do
    [ -n "${!name:-}" ] && pass+=("$name=${!name}")
done

exec unshare -m bash -c '
    set -e
    root=$1 here=$2 shared=$3
    shift 3
    mkdir -p "$root$here" "$root/proc"
    mount --bind "$here" "$root$here"
    if [ -d "$shared" ]; then
        mkdir -p "$root$shared"
        mount --bind -o ro "$shared" "$root$shared"
    fi
    mount -t proc proc "$root/proc"
    mount -t tmpfs tmpfs "$root/tmp" 2> /dev/null || true
    exec chroot "$root" /usr/bin/env -i "$@"
' in_root "$root" "$here" "$shared" "${pass[@]}" bash -c 'cd "$0" && exec "$@"' "$here" "$@"
