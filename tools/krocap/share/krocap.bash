# bash completion for krocap. The options and what each takes are read from
# the --help of the krocap being completed, so the list follows that build's
# options as they are added.
_krocap()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=''
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local program=${COMP_WORDS[0]} help
    help=$("$program" --help 2>/dev/null) || help=$(command krocap --help 2>/dev/null) || return 0

    # Option lines: "  -h,--help   ...", "  --device TEXT=/dev/video0   ...",
    # "  --io TEXT:{mmap,userptr,read}=mmap"; a flag has no value word.
    local line name value options=() prev_value=''
    while IFS= read -r line; do
        [[ $line =~ ^\ +(-[[:alnum:]],)?(--[[:alnum:]-]+)(\ ([^ ]+))? ]] || continue
        name=${BASH_REMATCH[2]}
        value=${BASH_REMATCH[4]}
        options+=("$name")
        [[ $name == "$prev" && -n $value ]] && prev_value=$value
    done <<<"$help"

    COMPREPLY=()
    if [[ -n $prev_value ]]; then
        if [[ $prev_value =~ \{([^}]*)\} ]]; then
            COMPREPLY=($(compgen -W "${BASH_REMATCH[1]//,/ }" -- "$cur"))
        elif [[ $prev == --device ]]; then
            COMPREPLY=($(compgen -G "${cur:-/dev/video}*"))
        elif [[ $prev_value == TEXT* ]]; then
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        return 0
    fi
    COMPREPLY=($(compgen -W "${options[*]}" -- "$cur"))
}
complete -F _krocap krocap
