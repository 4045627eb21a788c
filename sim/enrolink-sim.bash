# bash completion for enrolink-sim: its options, read from its own help, and
# their values: files for the store, the scenario and the capture, a path for
# the link, the faults its help lists.

_enrolink_sim() {
    local tool=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local help
    help=$("$tool" --help 2>/dev/null) || return 0
    COMPREPLY=()
    # bash splits "--scenario=FILE" at the "=".
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = && COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    case $prev in
    -u | --users | -s | --scenario | -r | --replay | -l | --link)
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
        ;;
    -f | --fault)
        local faults row in_section=
        faults=$(while IFS= read -r row; do
            if [[ $row == "Faults (--fault):" ]]; then
                in_section=1
            elif [[ -n $in_section && -z $row ]]; then
                break
            elif [[ -n $in_section && $row =~ ^\ +([[:alnum:]-]+) ]]; then
                echo "${BASH_REMATCH[1]}"
            fi
        done <<<"$help")
        mapfile -t COMPREPLY < <(compgen -W "$faults" -- "$cur")
        return 0
        ;;
    --on-mismatch)
        mapfile -t COMPREPLY < <(compgen -W "refuse answer" -- "$cur")
        return 0
        ;;
    -d | --delay | -e | --every | --verify-user | --version-text | --not-ready | \
        --fail-verify | --replay-speed | --most-rules | --client-rules | --most-clients | \
        --idle-timeout | --longest-line | --most-unread)
        return 0
        ;;
    esac
    if [[ $cur == -* ]]; then
        local options row
        options=$(while IFS= read -r row; do
            [[ $row =~ ^\ +(-[[:alnum:]],\ )?(--[[:alnum:]-]+) ]] && echo "${BASH_REMATCH[2]}"
        done <<<"$help")
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    fi
    return 0
}

complete -F _enrolink_sim enrolink-sim
