# bash completion for korax3300ctl, vsstool and flashwright, installed once under each name.
#
# Everything comes from the program's own --help, so that a new command or option completes
# without a change here:
#   commands   the lines "  WORD ..." under "Commands:", each with the argument words its line
#              gives ("  load NAME FILE")
#   options    every -option or --option the text names; one written with a value after it
#              ("--csv FILE", "-exportbinary=IMAGE", "--table 16|32") takes one
#   arguments  by the word the text gives for their place: NAME (the serial numbers of the
#              attached mainframes, asked of korax3300ctl list), DIR (folders), PACKAGE
#              (firmware packages), FILE, OUT, LIB and an option's PATH (files); literal words
#              (16|32) as they are.
# Programs without commands (flashwright) take their argument words from the first line that
# shows how to run them.

# The parsed --help of a program, kept per program path for the shell's life.
_korax_parse() {
    local program=$1 key
    key=${program//[^A-Za-z0-9]/_}
    if [[ ${_korax_parsed_for-} == "$key" ]]; then
        return 0
    fi
    local help
    help=$("$program" --help 2>/dev/null) || help=""
    [[ -n $help ]] || return 1

    _korax_commands=()
    declare -gA _korax_synopsis=() _korax_values=()
    _korax_options=()
    _korax_usage=""
    local line section="" word rest name
    local name_re='^  ([a-z][a-z0-9-]*)(.*)$'
    local option_re='(^|[][ (|,])(--?[A-Za-z][A-Za-z0-9_-]*)(=?)([ ]?)([^ ]*)(.*)$'
    local base=${program##*/}
    while IFS= read -r line; do
        if [[ $line =~ ^[A-Za-z].*:$ ]]; then
            section=$line
        elif [[ -z $line ]]; then
            [[ $section == Commands: ]] && section=""
        fi
        if [[ $section == Commands: && $line =~ $name_re ]]; then
            name=${BASH_REMATCH[1]}
            rest=${BASH_REMATCH[2]}
            rest=${rest%%  *}
            _korax_commands+=("$name")
            _korax_synopsis[$name]=$rest
        fi
        if [[ -z $_korax_usage && $line =~ ^(usage: |Usage: |  )$base( .*)?$ ]]; then
            _korax_usage=${BASH_REMATCH[2]}
        fi
        # Every option on the line, with the word written after it, if any.
        rest=$line
        while [[ $rest =~ $option_re ]]; do
            name=${BASH_REMATCH[2]}${BASH_REMATCH[3]}
            word=${BASH_REMATCH[5]}
            rest=${BASH_REMATCH[6]}
            # Placeholders such as --KEY are not options.
            [[ ${name//[^a-z]/} ]] || continue
            [[ " ${_korax_options[*]} " == *" $name "* ]] || _korax_options+=("$name")
            word=${word//[][]/}
            word=${word%[.,)]}
            if [[ ${BASH_REMATCH[3]} != "=" && (-z ${BASH_REMATCH[4]} || -z $word || $word == -*) ]]; then
                continue
            fi
            [[ -n $word ]] && _korax_values[$name]+=" $word"
        done
    done <<<"$help"
    _korax_parsed_for=$key
}

# The serial numbers of the attached mainframes, through the registered driver. The list ends
# by itself within seconds; a driver that hangs is given KORAX_COMPLETION_TIMEOUT seconds (20).
_korax_mainframes() {
    local program=$1
    timeout "${KORAX_COMPLETION_TIMEOUT:-20}" "$program" list --json 2>/dev/null |
        grep -o '"serial": *"[^"]*"' | sed 's/.*"\([^"]*\)"$/\1/'
}

# Completes the argument whose place is described by `what` (NAME, FILE, 16|32, ...); PATH is a
# file when it is an option's value (--password-file PATH), a name inside one elsewhere (vsstool).
_korax_complete_word() {
    local program=$1 what=$2 cur=$3 option=${4:-} word
    local -a candidates=()
    for word in $what; do
        case $word in
        NAME)
            if [[ ${program##*/} == korax3300ctl ]]; then
                mapfile -t -O "${#candidates[@]}" candidates < <(compgen -W "$(_korax_mainframes "$program")" -- "$cur")
            fi
            ;;
        DIR | FOLDER)
            compopt -o filenames 2>/dev/null || true
            mapfile -t -O "${#candidates[@]}" candidates < <(compgen -d -- "$cur")
            ;;
        PACKAGE)
            compopt -o filenames 2>/dev/null || true
            mapfile -t -O "${#candidates[@]}" candidates < <(compgen -f -X '!*.@(sesw|tkesw|SESW|TKESW)' -- "$cur"; compgen -d -- "$cur")
            ;;
        FILE | OUT | LIB | PATH)
            [[ $word == PATH && -z $option ]] && continue
            compopt -o filenames 2>/dev/null || true
            mapfile -t -O "${#candidates[@]}" candidates < <(compgen -f -- "$cur")
            ;;
        *[!a-z0-9\|-]*) ;; # a placeholder (SECONDS) or an example (1,2,3,4)
        *)
            mapfile -t -O "${#candidates[@]}" candidates < <(compgen -W "${word//|/ }" -- "$cur")
            ;;
        esac
    done
    COMPREPLY=("${candidates[@]}")
}

_korax_complete() {
    local program=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]}
    local prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    shopt -s extglob
    _korax_parse "$program" || return 0

    # The value of an option.
    if [[ -n $prev && -n ${_korax_values[$prev]-} ]]; then
        _korax_complete_word "$program" "${_korax_values[$prev]}" "$cur" "$prev"
        return 0
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "${_korax_options[*]}" -- "$cur"))
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null || true
        return 0
    fi

    # The words before this one that are not options or their values.
    local -a positional=()
    local i word
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == -* ]]; then
            [[ -n ${_korax_values[$word]-} && $word != *= ]] && ((i++))
            continue
        fi
        positional+=("$word")
    done

    local -a places
    if ((${#_korax_commands[@]})); then
        if ((${#positional[@]} == 0)); then
            COMPREPLY=($(compgen -W "${_korax_commands[*]}" -- "$cur"))
            return 0
        fi
        read -r -a places <<<"$(_korax_places "${_korax_synopsis[${positional[0]}]-}")"
        word=${places[${#positional[@]} - 1]-}
    else
        read -r -a places <<<"$(_korax_places "$_korax_usage")"
        word=${places[${#positional[@]}]-}
    fi
    [[ -n $word ]] && _korax_complete_word "$program" "$word" "$cur"
    return 0
}

# The argument words of a synopsis ("NAME --csv FILE [PATH]" gives "NAME PATH").
_korax_places() {
    local -a out=()
    local skip=0 word
    for word in $1; do
        word=${word//[][]/}
        if [[ $word == -* ]]; then
            [[ -n ${_korax_values[$word]-} ]] && skip=1
            continue
        fi
        if ((skip)); then
            skip=0
            continue
        fi
        [[ $word == "..." || -z $word ]] && continue
        out+=("$word")
    done
    echo "${out[*]}"
}

complete -F _korax_complete korax3300ctl vsstool flashwright
