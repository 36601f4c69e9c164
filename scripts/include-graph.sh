#!/usr/bin/env bash
# The rooms of src/ and the #include lines between them. Prints the room graph as the
# includes make it ("batch -> engine": a file in src/batch/ includes one in src/engine/),
# then the rooms from the top down. Fails, naming the file and its include, when a file
# includes a room its own room may not touch (the table below) or a face includes another
# face; fails too when the rooms include one another in a cycle, or a file of src/ is in no
# room.
set -euo pipefail
cd "$(dirname "$0")/.."

# What each room may include besides itself: only rooms below it. The faces (screen, batch,
# lib) stand side by side over the engine and never include one another. src/main.cpp is the
# top (it dispatches to a face); src/test_hooks.h only declares the tests' resets of state
# kept in the rooms, so every room may include it and it includes none.
declare -A ALLOWED=(
    [platform]=""
    [chip]="platform"
    [engine]="chip platform"
    [screen]="engine chip platform"
    [batch]="engine chip platform"
    [lib]="engine chip platform"
    [top]="screen batch lib engine chip platform"
    [hooks]=""
)
FACES=" screen batch lib "

# The room of a file of src/, or nothing when it is in none.
room_of() {
    case $1 in
    src/main.cpp) echo top ;;
    src/test_hooks.h) echo hooks ;;
    src/*/*)
        local folder=${1#src/}
        folder=${folder%%/*}
        [ -n "${ALLOWED[$folder]+set}" ] && [ "$folder" != top ] && [ "$folder" != hooks ] && echo "$folder"
        ;;
    esac
    return 0
}

# The room an include names, or nothing for a header outside src/ (include/torvek/torvek.h).
room_of_include() {
    if [ -e "src/$1" ]; then room_of "src/$1"; fi
}

faults=()
edges=""
while IFS= read -r file; do
    from=$(room_of "$file")
    if [ -z "$from" ]; then
        faults+=("$file: in no room of src/")
        continue
    fi
    while IFS= read -r include; do
        [ -n "$include" ] || continue
        to=$(room_of_include "$include")
        [ -n "$to" ] || continue
        [ "$to" = "$from" ] && continue
        edges+="$from $to"$'\n'
        [ "$to" = hooks ] && continue
        if [[ $FACES == *" $from "* && $FACES == *" $to "* ]]; then
            faults+=("$file: includes \"$include\": the $from face includes the $to face")
        elif [[ " ${ALLOWED[$from]} " != *" $to "* ]]; then
            faults+=("$file: includes \"$include\": $from may include ${ALLOWED[$from]:-no other room}")
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find src -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
edges=$(printf '%s' "$edges" | sort -u)

echo "room graph (from -> to):"
echo "$edges" | awk 'NF { print "  " $1 " -> " $2 }'

status=0
if [ ${#faults[@]} -gt 0 ]; then
    echo "includes the rooms do not allow:" >&2
    printf '  %s\n' "${faults[@]}" >&2
    status=1
fi

# tsort reports every cycle it meets on stderr ("input contains a loop") and the rooms in it.
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! order=$(echo "$edges" | tsort 2>"$report"); then
    echo "include cycle between rooms:" >&2
    sed -n 's/^tsort: //p' "$report" | grep -v 'input contains a loop' | sed 's/^/  /' >&2
    exit 1
fi
echo "rooms, top first:"
echo "$order" | sed 's/^/  /'
exit $status
