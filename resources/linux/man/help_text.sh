#!/bin/sh
# help_text.sh PROGRAM ARGS...: prints PROGRAM's help (PROGRAM ARGS...) in the shape help2man reads:
# the first usage line as "Usage:", each further form as "or:", indented continuations joined to
# their line, and the one-line descriptions of the top-level help's commands as a "Commands:" list.
prog=$1
shift
"$prog" "$@" | awk '
# A form of the top-level help ends its usage with "]" and goes on with a description.
function keep(   usage, words) {
    if (form == "") return
    usage = form
    n++
    if (match(form, /\] +[a-z(]/)) {
        usage = substr(form, 1, RSTART)
        texts[n] = substr(form, RSTART + 1)
        sub(/^ +/, "", texts[n])
        split(usage, words, " ")
        names[n] = words[2]
    }
    forms[n] = usage
    form = ""
}
/^usage: / { sub(/^usage: /, ""); form = $0; inusage = 1; next }
inusage && /^ +[a-z]/ { keep(); sub(/^ +/, ""); form = $0; next }
inusage && /^ +\[/ { sub(/^ +/, " "); form = form $0; next }
{ if (inusage) { keep(); inusage = 0; printUsage() } ; print }
END { if (inusage) { keep(); printUsage() } }
function printUsage(   i, any) {
    for (i = 1; i <= n; i++) print (i == 1 ? "Usage: " : "  or:  ") forms[i]
    for (i = 1; i <= n; i++) if (names[i] != "") any = 1
    if (!any) return
    print ""
    print "Commands:"
    for (i = 1; i <= n; i++) if (names[i] != "") printf "  %-10s %s\n", names[i], texts[i]
}'
