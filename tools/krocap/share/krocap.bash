# bash completion for krocap. The options and what each takes are read from
# the --help of the krocap being completed, so the list follows that build's
# options as they are added.
_krocap()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=''
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local program=${COMP_WORDS[0]} help
    help=$("$program" --help 2>/dev/null) || help=$(command krocap --help 2>/dev/null) || return 0

    # Option lines: "  -h,--help   ...", "  -d,--device PATH[,KEY=VALUE...]   ...",
    # "  --io mmap|userptr|read   ..."; a flag has no value word.
    local line short name value options=() prev_value='' prev_name=''
    while IFS= read -r line; do
        [[ $line =~ ^\ +(-[[:alnum:]],)?(--[[:alnum:]-]+)(\ ([^ ]+))? ]] || continue
        short=${BASH_REMATCH[1]%,}
        name=${BASH_REMATCH[2]}
        value=${BASH_REMATCH[4]}
        options+=("$name")
        if [[ -n $value && ($name == "$prev" || (-n $short && $short == "$prev")) ]]; then
            prev_value=$value
            prev_name=$name
        fi
    done <<<"$help"

    COMPREPLY=()
    # The value of the option before: one of its choices (words in lower
    # case between bars, "mmap|userptr|read", or in braces), a video node, or a file
    # (FILE, PATH, PATTERN; N, RATE and the like name none).
    if [[ -n $prev_value ]]; then
        if [[ $prev_value =~ ^[a-z0-9]+(\|[a-z0-9]+)+$ ]]; then
            COMPREPLY=($(compgen -W "${prev_value//|/ }" -- "$cur"))
        elif [[ $prev_value =~ \{([^}]*)\} ]]; then   # the parser's own form, "TEXT:{fast,slow}"
            COMPREPLY=($(compgen -W "${BASH_REMATCH[1]//,/ }" -- "$cur"))
        elif [[ $prev_name == --device && $cur == *,* ]]; then
            # A camera's own settings after its path (as --help's footer lists them).
            local keys="width= height= format= fps= buffers= io= mplane= input= channel= rotate= ae= wdr= out="
            keys+=" out-pattern= csv= png= contact-sheet= sim="
            compopt -o nospace 2>/dev/null
            COMPREPLY=($(compgen -P "${cur%,*}," -W "$keys" -- "${cur##*,}"))
        elif [[ $prev_name == --device ]]; then
            COMPREPLY=($(compgen -G "${cur:-/dev/video}*"))
        elif [[ $prev_value == FILE || $prev_value == PATH || $prev_value == PATTERN ]]; then
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        return 0
    fi
    COMPREPLY=($(compgen -W "${options[*]}" -- "$cur"))
}
complete -F _krocap krocap
