# bash completion for gaugebench: subcommands, their options, and files by kind.
_gaugebench()
{
    local cur prev words cword
    _init_completion || return

    local commands="inspect render serve sweep click run new"
    local cmd="" i
    for ((i = 1; i < cword; i++)); do
        if [[ " $commands " == *" ${words[i]} "* ]]; then
            cmd=${words[i]}
            break
        fi
    done

    case $prev in
        -o | --output)
            case $cmd in
                sweep) _filedir gif ;;
                *) _filedir png ;;
            esac
            return ;;
        --gau-dir | --frames)
            [[ $cmd == sweep && $prev == --frames ]] && return
            _filedir -d
            return ;;
        --port | --set | --fail | --background | --delay | --max-updates)
            return ;;
    esac

    if [[ -z $cmd ]]; then
        COMPREPLY=($(compgen -W "$commands --help --help-all --version" -- "$cur"))
        return
    fi

    local options
    case $cmd in
        inspect) options="--help" ;;
        render) options="--set --fail -o --output --native-size --background --max-updates --help" ;;
        serve) options="--port --gau-dir --watch --mouse-areas --help" ;;
        sweep) options="--frames --delay --background --set --gau-dir -o --output --progress --help" ;;
        click) options="--set --gau-dir -o --output --help" ;;
        run) options="--frames --gau-dir --mouse-areas --progress --help" ;;
        new) options="--help" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    case $cmd in
        inspect | render) _filedir gau ;;
        serve | sweep | click) _filedir '@(gau|toml)' ;;
        run) _filedir toml ;;
        new) _filedir -d ;;
    esac
} &&
    complete -F _gaugebench gaugebench
