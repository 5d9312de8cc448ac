# bash completion for krocap. The options and what each takes are read from
# the --help of the krocap being completed, so the list follows that build's
# options as they are added.
_krocap()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=''
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local program=${COMP_WORDS[0]} help
    help=$("$program" --help 2>/dev/null) || help=$(command krocap --help 2>/dev/null) || return 0

    # Option lines: "  -h,--help   ...", "  -d,--device TEXT ...   ...",
    # "  --io TEXT:{mmap,userptr,read}=mmap"; a flag has no value word.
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
    # The value of the option before: one of its choices, a video node, or a
    # file for a text without a default (a text with one, like --frames 100 or
    # --format YUYV, names no file).
    if [[ -n $prev_value ]]; then
        if [[ $prev_value =~ \{([^}]*)\} ]]; then
            COMPREPLY=($(compgen -W "${BASH_REMATCH[1]//,/ }" -- "$cur"))
        elif [[ $prev_name == --device && $cur == *,* ]]; then
            # A camera's own settings after its path (as --help's footer lists them).
            local keys="width= height= format= fps= buffers= io= mplane= input= channel= rotate= ae= wdr= out="
            keys+=" out-pattern= csv= png= contact-sheet= sim="
            compopt -o nospace 2>/dev/null
            COMPREPLY=($(compgen -P "${cur%,*}," -W "$keys" -- "${cur##*,}"))
        elif [[ $prev_name == --device ]]; then
            COMPREPLY=($(compgen -G "${cur:-/dev/video}*"))
        elif [[ $prev_value == TEXT && $prev_value != *=* ]]; then
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        return 0
    fi
    COMPREPLY=($(compgen -W "${options[*]}" -- "$cur"))
}
complete -F _krocap krocap
