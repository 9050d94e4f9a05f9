#!/usr/bin/env bash
# Loads the bash completion of varnock the way an interactive shell would and
# asks it what a few command lines complete to.
#
# Usage: completion_test.sh COMPLETION_FILE [plain]
#   plain: do not load bash-completion first, so the completion's own
#          fallbacks (no _init_completion, no _filedir) are what is tested.
set -uo pipefail

completion_file=$1
mode=${2:-full}

if [ "$mode" != plain ] && [ -r /usr/share/bash-completion/bash_completion ]; then
    # shellcheck disable=SC1091
    source /usr/share/bash-completion/bash_completion
fi
# shellcheck disable=SC1090
source "$completion_file" || { echo "FAIL: cannot load $completion_file"; exit 1; }

# Completion options asked for (compopt works only while readline completes,
# so it is stood in for here and what it was asked is kept).
compopt_calls=
compopt() { compopt_calls+=" $*"; }

completion_function=$(complete -p varnock 2>/dev/null | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
if [ -z "$completion_function" ]; then
    echo "FAIL: loading $completion_file registers no completion function for varnock"
    exit 1
fi

# Completes `line` as if the cursor stood at its end and prints the offered
# words, sorted, on one line. Words are split at blanks; a trailing blank
# starts a new, empty word, as it does at the prompt.
complete_line() {
    local line=$1
    COMP_LINE=$line
    COMP_POINT=${#line}
    read -r -a COMP_WORDS <<<"$line"
    if [[ $line == *' ' ]]; then COMP_WORDS+=(''); fi
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    compopt_calls=
    "$completion_function" varnock "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | paste -sd ' ' -
}

failures=0
expect() {
    local line=$1 expected=$2 actual
    actual=$(complete_line "$line")
    if [ "$actual" != "$expected" ]; then
        echo "FAIL ($mode): '$line' completes to '$actual', expected '$expected'"
        failures=$((failures + 1))
    fi
}

# Whether completing `line` leaves no space behind the word (yes or no).
expect_nospace() {
    local line=$1 expected=$2 actual=no
    complete_line "$line" >/dev/null
    if [[ $compopt_calls == *'-o nospace'* ]]; then actual=yes; fi
    if [ "$actual" != "$expected" ]; then
        echo "FAIL ($mode): '$line' leaves no space: $actual, expected $expected"
        failures=$((failures + 1))
    fi
}

# File names must only come where the command line takes one, so the
# directory holds candidates for every prefix used below.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
mkdir sub
: >report.txt

# With bash-completion a value written after "=" is completed as the value
# (_init_completion -s); the bare fallback sees one word beginning with "-".
if declare -F _init_completion >/dev/null 2>&1; then
    rank_with_equals='block'
else
    rank_with_equals=''
fi

all_options='--changes-only --found-status --from-list --help --html --json --members --merge --print0 --profile --rank --reuse --shard --show-class --unpack --version -0 -PE -S -a -d -h -l -m -n -o -p -pe -r -s'
expect 'varnock -m ' 'abs chi'
expect 'varnock -m c' 'chi'
expect 'varnock -m A' 'abs'
expect 'varnock -r -m ' 'abs chi'
expect 'varnock -' "$all_options"
expect 'varnock -r -' "$all_options"
expect 'varnock -p' '-p -pe'
expect 'varnock -P' '-PE'
expect 'varnock -x' ''
expect 'varnock --' '--changes-only --found-status --from-list --help --html --json --members --merge --print0 --profile --rank --reuse --shard --show-class --unpack --version'
expect 'varnock --j' '--json'
expect 'varnock --h' '--help --html'
expect 'varnock --rank ' 'block class file'
expect 'varnock --rank b' 'block'
expect 'varnock --rank=b' "$rank_with_equals"

# --profile takes its block size after "=", never as the next word: no space
# is put behind it, and nothing is offered for the block size.
expect 'varnock --prof' '--profile'
expect_nospace 'varnock --prof' yes
expect_nospace 'varnock -r --profile' yes
expect_nospace 'varnock --p' no
expect_nospace 'varnock --pri' no
expect_nospace 'varnock --rank' no
expect 'varnock --profile=' ''
expect 'varnock --profile=6' ''

# Value options: nothing at all, neither options nor file names.
for option in -l -n -p -s -S -j; do
    expect "varnock $option " ''
    expect "varnock $option r" ''
    expect "varnock $option -" ''
done

# The report file and the target: file and directory names.
expect 'varnock -o ' 'report.txt sub'
expect 'varnock -o r' 'report.txt'
expect 'varnock --html ' 'report.txt sub'
expect 'varnock --reuse ' 'report.txt sub'
expect 'varnock --from-list ' 'report.txt sub'
expect 'varnock --shard ' ''
expect 'varnock --merge r' 'report.txt'
expect 'varnock -r ' 'report.txt sub'
expect 'varnock -r s' 'sub'
expect 'varnock -d -m chi r' 'report.txt'

if [ "$failures" -ne 0 ]; then
    echo "$failures completion check(s) failed"
    exit 1
fi
echo "completion checks passed ($mode)"
