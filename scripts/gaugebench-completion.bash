# bash completion for gaugebench: subcommands, their options, and files by kind. Uses the
# bash-completion package's helpers when they are loaded, plain compgen otherwise.
_gaugebench_files()
{
    if declare -F _filedir >/dev/null; then
        _filedir "$@"
        return
    fi
    compopt -o filenames 2>/dev/null
    if [[ $1 == -d ]]; then
        COMPREPLY=($(compgen -d -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

_gaugebench()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local words=("${COMP_WORDS[@]}") cword=$COMP_CWORD

    local commands="inspect render serve sweep click run validate new debug"
    local cmd="" i
    # `debug` runs another command: the words after that command complete as its own.
    for ((i = 1; i < cword; i++)); do
        if [[ " $commands " == *" ${words[i]} "* ]]; then
            cmd=${words[i]}
            [[ $cmd == debug ]] || break
        fi
    done

    case $prev in
        -o | --output)
            case $cmd in
                sweep) _gaugebench_files gif ;;
                *) _gaugebench_files png ;;
            esac
            return ;;
        --symbols)
            _gaugebench_files debug
            return ;;
        --gau-dir | --frames)
            [[ $cmd == sweep && $prev == --frames ]] && return
            _gaugebench_files -d
            return ;;
        --port | --set | --fail | --background | --delay | --max-updates | --module)
            return ;;
        --symbols)
            _gaugebench_files
            return ;;
    esac

    if [[ -z $cmd ]]; then
        COMPREPLY=($(compgen -W "$commands --help --help-all --version" -- "$cur"))
        return
    fi

    local options
    case $cmd in
        inspect) options="--json --symbols --help" ;;
        render) options="--set --fail -o --output --native-size --background --max-updates --symbols --help" ;;
        serve) options="--port --gau-dir --watch --mouse-areas --symbols --help" ;;
        sweep) options="--frames --delay --background --set --gau-dir -o --output --progress --symbols --help" ;;
        click) options="--set --gau-dir -o --output --json --symbols --help" ;;
        run) options="--frames --gau-dir --mouse-areas --progress --tolerance --json --symbols --help" ;;
        validate) options="--strictness --seed --timeout --json --junit --symbols --help" ;;
        new) options="--help" ;;
        debug) options="--port --module --symbols --help" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    case $cmd in
        inspect | render | validate) _gaugebench_files gau ;;
        serve | sweep | click) _gaugebench_files '@(gau|toml)' ;;
        run) _gaugebench_files toml ;;
        new) _gaugebench_files -d ;;
        debug) COMPREPLY=($(compgen -W "render click run sweep serve" -- "$cur")) ;;
    esac
} &&
    complete -F _gaugebench gaugebench
