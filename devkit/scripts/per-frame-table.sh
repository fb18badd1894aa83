# Prints the per-voice table of instructions per frame, for the counting
# scripts that source it. The sourcing script defines count VOICE RASP (total
# instructions of one render) and sets $frames.
print_per_frame_table() {
    printf '%-6s %-6s %14s %12s\n' voice rasp instructions per_frame
    for row in 0 1 2 3 4 5 6 7 8 9 10 11 "0 0"; do
        set -- $row
        total=$(count "$1" "${2:-1}")
        awk -v v="$1" -v r="${2:-1}" -v t="$total" -v f="$frames" \
            'BEGIN { printf "%-6s %-6s %14d %12.1f\n", v, (r ? "on" : "off"), t, t / f }'
    done
}
