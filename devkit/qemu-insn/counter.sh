# Sourced by the counting scripts: builds the counter plug-in beside this file
# with the host's C compiler into $out, and defines
#   marked PROGRAM ARGS...   instructions PROGRAM runs between its two marks
# under qemu-user. The sourcing script sets $out (a temporary folder), $here
# (this file's folder), $arch (arm or aarch64), $cpu and $sysroot. The cross
# runtime comes ahead of anything else the guest's loader would find.
${CC:-cc} -O2 -shared -fPIC -fvisibility=hidden -Wall -Wextra -o "$out/libinsn_count.so" "$here/insn_count.c"

marked() {
    qemu-"$arch" -cpu "$cpu" -L "$sysroot" -E "LD_LIBRARY_PATH=$sysroot/lib" -d plugin -D "$out/log" \
        -plugin "$out/libinsn_count.so" "$@" >"$out/stdout"
    sed -n 's/^insns_marked \([0-9]*\)$/\1/p' "$out/log"
}
