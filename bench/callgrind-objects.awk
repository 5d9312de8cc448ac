# Sums the self cost (instructions) of a callgrind output file by object
# (shared library or program): prints "object<TAB>instructions" lines.
# The line after "calls=" carries the inclusive cost of that call, which
# belongs to the callee and is skipped; "fi="/"fe=" switch the source file
# of inlined code, not the object.
#   awk -f callgrind-objects.awk callgrind.out
function object_name(field,    id, rest) {
    # "(3) /path/libc.so.6" defines id 3; "(3)" refers to it again.
    if (match(field, /^\([0-9]+\)/)) {
        id = substr(field, 2, RLENGTH - 2)
        rest = substr(field, RLENGTH + 1)
        sub(/^ +/, "", rest)
        if (rest != "")
            names[id] = rest
        return names[id]
    }
    return field
}
/^ob=/ { current = object_name(substr($0, 4)); next }
/^cob=/ { object_name(substr($0, 5)); next }
/^calls=/ { skip_next = 1; next }
/^[0-9+*-]/ {
    if (skip_next) { skip_next = 0; next }
    cost[current] += $2
    next
}
END {
    for (o in cost) {
        n = split(o, parts, "/")
        printf "%s\t%d\n", parts[n], cost[o]
    }
}
