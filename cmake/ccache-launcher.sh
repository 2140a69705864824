#!/bin/sh
# Compiler launcher: runs the compile through ccache and leaves a checksum beside every precompiled header it
# builds. With pch_external_checksum ccache then hashes that small file for each file compiled against the
# header, instead of reading the whole header (150-300 MB here) again for each of them.
# Usage: ccache-launcher.sh <ccache> <compiler> <arguments...>
ccache="$1"
shift
out=
prev=
for arg in "$@"; do
    [ "$prev" = "-o" ] && out="$arg"
    prev="$arg"
done
case "$out" in
*.gch) ;;
*) exec "$ccache" "$@" ;;
esac
# A checksum left from an earlier header must never stand for this one: removed first, written only once the
# new header is complete.
rm -f "$out.sum"
"$ccache" "$@" || exit
"$ccache" --checksum-file "$out" > "$out.sum.tmp" && mv -f "$out.sum.tmp" "$out.sum"
