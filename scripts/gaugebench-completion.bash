# bash completion for gaugebench: subcommands, their options, files by kind, and the gauge and
# variable names of the module or panel on the line (gaugebench help --names FILE). Uses the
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

# The gauge ("gauge") or variable ("variable") names of the module or panel file $1.
_gaugebench_names()
{
    [[ -f $1 ]] || return
    gaugebench help --names "$1" 2>/dev/null | while read -r kind name; do
        [[ $kind == "$2" ]] && printf '%s\n' "$name"
    done
}

_gaugebench()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local words=("${COMP_WORDS[@]}") cword=$COMP_CWORD

    local commands="inspect render serve sweep click run validate replay new dial debug"
    local cmd="" i at=0
    # `debug` runs another command: the words after that command complete as its own.
    for ((i = 1; i < cword; i++)); do
        if [[ " $commands " == *" ${words[i]} "* ]]; then
            cmd=${words[i]}
            at=$i
            [[ $cmd == debug ]] || break
        fi
    done

    # The positional arguments before the cursor (options and their values left out).
    local -a args=()
    local takesValue=" --set --fail -o --output --background --max-updates --port --gau-dir --variables --frames
                      --delay --tolerance --strictness --seed --timeout --junit --kind --runtime --symbols --coverage
                      --min-coverage --annotations -j --jobs --module "
    [[ $cmd == validate ]] && takesValue+=" --json "
    for ((i = at + 1; i < cword; i++)); do
        if [[ ${words[i]} == -* ]]; then
            [[ $takesValue == *" ${words[i]} "* ]] && ((i++))
            continue
        fi
        args+=("${words[i]}")
    done
    local file=${args[0]}

    case $prev in
        -o | --output)
            case $cmd in
                sweep) _gaugebench_files gif ;;
                *) _gaugebench_files png ;;
            esac
            return ;;
        --json | --junit)
            if [[ $cmd == validate ]]; then
                _gaugebench_files
                return
            fi ;;
        --variables)
            _gaugebench_files toml
            return ;;
        --coverage)
            _gaugebench_files info
            return ;;
        --annotations)
            COMPREPLY=($(compgen -W "github none" -- "$cur"))
            return ;;
        --min-coverage | -j | --jobs)
            return ;;
        --symbols)
            _gaugebench_files debug
            return ;;
        --gau-dir | --out)
            _gaugebench_files -d
            return ;;
        --frames)
            [[ $cmd == run ]] && _gaugebench_files -d
            return ;;
        --kind)
            COMPREPLY=($(compgen -W "needle lamp knob combined" -- "$cur"))
            return ;;
        --runtime)
            COMPREPLY=($(compgen -W "freestanding ordinary" -- "$cur"))
            return ;;
        --set)
            compopt -o nospace 2>/dev/null
            COMPREPLY=($(compgen -S = -W "$(_gaugebench_names "$file" variable)" -- "$cur"))
            return ;;
        --port | --module | --fail | --background | --delay | --max-updates | --tolerance | --strictness | --seed | --timeout | --to)
            return ;;
    esac

    # validate --json takes a file; for the other commands --json is a flag.
    if [[ $prev == --json && $cmd == validate ]]; then
        _gaugebench_files json
        return
    fi

    if [[ -z $cmd ]]; then
        COMPREPLY=($(compgen -W "$commands --help --help-all --version" -- "$cur"))
        return
    fi

    local options
    case $cmd in
        inspect) options="--json --symbols --warnings-as-errors --dll-path --module-writes --no-heap-check -h --help --help-all" ;;
        render) options="--set --fail -o --output --variables --native-size --background --max-updates --no-scale --record --symbols --warnings-as-errors --dll-path --module-writes --no-heap-check -h --help --help-all" ;;
        serve) options="--port --gau-dir --variables --watch --mouse-areas --record --bundles --symbols --warnings-as-errors --dll-path --module-writes --no-heap-check -h --help --help-all" ;;
        sweep) options="--frames --delay --background --set --gau-dir --variables -o --output --progress --coverage --coverage-append --min-coverage --coverage-include --coverage-exclude --symbols --warnings-as-errors --dll-path --module-writes --no-heap-check -h --help --help-all" ;;
        click) options="--set --gau-dir --variables -o --output --json --symbols --warnings-as-errors --dll-path --module-writes --no-heap-check -h --help --help-all" ;;
        run) options="--frames --gau-dir --variables --mouse-areas --progress --tolerance --json --coverage --coverage-append --min-coverage --coverage-include --coverage-exclude --annotations --symbols --warnings-as-errors --dll-path --module-writes --no-heap-check --record --bundles --update-golden --record-missing -h --help --help-all" ;;
        validate) options="--strictness --seed --variables --coverage --coverage-append --min-coverage --coverage-include --coverage-exclude --timeout -j --jobs --json --junit --symbols --warnings-as-errors --dll-path --module-writes --no-heap-check --annotations --bundles -h --help --help-all" ;;
        replay) options="--to --serve --port -h --help --help-all" ;;
        new) options="--kind --runtime -h --help --help-all" ;;
        dial) options="--out -q --quiet -h --help --help-all" ;;
        debug) options="--port --module --symbols --snapshot-every --history-memory --no-reverse -h --help --help-all" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    # GAUGE after the file (render, sweep, click), TOKEN after the gauge (sweep).
    if [[ ${#args[@]} -ge 1 && -n $file ]]; then
        case $cmd:${#args[@]} in
            render:1 | sweep:1 | click:1)
                COMPREPLY=($(compgen -W "$(_gaugebench_names "$file" gauge)" -- "$cur"))
                return ;;
            sweep:2)
                COMPREPLY=($(compgen -W "$(_gaugebench_names "$file" variable)" -- "$cur"))
                return ;;
        esac
    fi
    case $cmd in
        inspect | render | validate) _gaugebench_files gau ;;
        serve | sweep | click) _gaugebench_files '@(gau|toml)' ;;
        run | dial) _gaugebench_files toml ;;
        new) _gaugebench_files -d ;;
        debug) COMPREPLY=($(compgen -W "render click run sweep serve validate" -- "$cur")) ;;
    esac
} &&
    complete -F _gaugebench gaugebench
