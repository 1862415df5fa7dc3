#!/bin/sh
# Compiler launcher of the file checks (tavix_file_checks in
# TavixPackage.cmake): runs the compile command, which writes no object,
# then leaves an empty file where the object would be.
"$@" || exit
out=
prev=
for arg; do
  [ "$prev" = -o ] && out=$arg
  prev=$arg
done
[ -z "$out" ] || : >"$out"
