# bash completion for enrolink: its commands, options and device paths. The
# commands and options are read from the tool's own help, so they are always
# the ones of the enrolink being completed.

# The rows of one section of a help text, from its heading to a blank line.
_enrolink_section() {
    local line in_section=
    while IFS= read -r line; do
        if [[ $line == "$2" ]]; then
            in_section=1
        elif [[ -n $in_section && -z $line ]]; then
            break
        elif [[ -n $in_section ]]; then
            echo "$line"
        fi
    done <<<"$1"
}

# The options of a help section ("Options:", "Options of enroll:"), one per
# line as "NAME", or "NAME=" when it takes a value.
_enrolink_options() {
    local row
    while IFS= read -r row; do
        if [[ $row =~ ^\ +(-[[:alnum:]],\ )?(--[[:alnum:]-]+)(\ [A-Z]+)? ]]; then
            [[ -n ${BASH_REMATCH[1]} ]] && echo "${BASH_REMATCH[1]%, }${BASH_REMATCH[3]:+=}"
            echo "${BASH_REMATCH[2]}${BASH_REMATCH[3]:+=}"
        fi
    done < <(_enrolink_section "$1" "$2")
}

# The first word of every row of the help's "Commands:" section.
_enrolink_commands() {
    local row
    while IFS= read -r row; do
        [[ $row =~ ^\ +([[:alnum:]-]+) ]] && echo "${BASH_REMATCH[1]}"
    done < <(_enrolink_section "$1" "Commands:")
}

# Serial ports first, then whatever else the path names; each path once.
_enrolink_devices() {
    local cur=$1 port
    {
        for port in /dev/serial/by-id/* /dev/enrolink /dev/ttyUSB* /dev/ttyACM* /dev/ttyAMA* \
            /dev/ttyS*; do
            [[ -e $port && $port == "$cur"* ]] && echo "$port"
        done
        compgen -f -- "$cur"
    } | awk '!seen[$0]++'
}

# What the value of an option is: a port, a file to read or write, a path.
_enrolink_value() {
    local option=$1 cur=$2
    case $option in
    -d | --device) _enrolink_devices "$cur" ;;
    -r | --raw | --plot | -l | --link) compgen -f -- "$cur" ;;
    esac
}

_enrolink() {
    local tool=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]}
    local help
    help=$("$tool" --help 2>/dev/null) || return 0
    local -a options operands=()
    mapfile -t options < <(_enrolink_options "$help" "Options:")

    # The operands typed so far (the command first) and the option still
    # waiting for its value, if any. bash splits "--device=PATH" at the "=".
    local i word pending= ended=
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == = && -n $pending ]]; then
            continue
        elif [[ -n $pending ]]; then
            pending=
        elif [[ -z $ended && $word == -- ]]; then
            ended=1
        elif [[ -z $ended && $word == -* ]]; then
            [[ $word != *=* && " ${options[*]} " == *" $word= "* ]] && pending=$word
        else
            operands+=("$word")
            if [[ ${#operands[@]} -eq 1 ]]; then
                mapfile -t -O "${#options[@]}" options \
                    < <(_enrolink_options "$("$tool" help "$word" 2>/dev/null)" \
                        "Options of $word:")
            fi
        fi
    done

    COMPREPLY=()
    if [[ -n $pending ]]; then
        [[ $cur == = ]] && cur=
        mapfile -t COMPREPLY < <(_enrolink_value "$pending" "$cur")
        return 0
    fi
    if [[ -z $ended && $cur == --*=* ]]; then
        local option=${cur%%=*}
        mapfile -t COMPREPLY < <(_enrolink_value "$option" "${cur#*=}" | sed "s|^|$option=|")
        return 0
    fi
    if [[ -z $ended && $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "${options[*]%=}" -- "$cur")
        return 0
    fi
    # The command, or the command that help explains.
    if [[ ${#operands[@]} -eq 0 || (${#operands[@]} -eq 1 && ${operands[0]} == help) ]]; then
        local -a commands
        mapfile -t commands < <(_enrolink_commands "$help")
        [[ ${#operands[@]} -eq 0 ]] && commands+=(help)
        mapfile -t COMPREPLY < <(compgen -W "${commands[*]}" -- "$cur")
        return 0
    fi
    # The operands of the commands that take paths: decode's file, ports'.
    case ${operands[0]} in
    decode) [[ ${#operands[@]} -eq 1 ]] && mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
    ports) mapfile -t COMPREPLY < <(_enrolink_devices "$cur") ;;
    esac
    return 0
}

complete -F _enrolink enrolink
