#!/bin/sh
# The command-line tool of the Tessary package: runs the package's command-line script with the package's own
# interpreter. It is usually reached through a link in ~/.local/bin, so the links are followed to find the package.
self=$0
while [ -L "$self" ]; do
    target=$(readlink -- "$self") || exit 1
    case $target in
        /*) self=$target ;;
        *) self=$(dirname -- "$self")/$target ;;
    esac
done
resources=$(CDPATH= cd -P -- "$(dirname -- "$self")/.." && pwd -P) || exit 1
exec "$resources/bin/node" "$resources/runtime/cli.js" "$@"
