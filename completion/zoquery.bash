# bash completion for zoquery: commands, options, and MIME types, ids and service types from the
# cache (through `zoquery complete`).

_zoquery()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local commands="mime default type apps service set-default menu report explain check validate filetype complete autostart plugins open launch"
    local i command="" position=0 arguments=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        local word=${COMP_WORDS[i]}
        if [[ -z $command ]]; then
            [[ $word == -* ]] && continue
            command=$word
            position=$i
        elif [[ $word != -* ]]; then
            # An option's value is no argument of the command.
            case ${COMP_WORDS[i - 1]} in
                --generic | --constraint | --constraint-file | --type | --desktop) ;;
                *) arguments=$((arguments + 1)) ;;
            esac
        fi
    done

    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands --json --help --version" -- "$cur"))
        return
    fi

    case ${COMP_WORDS[COMP_CWORD - 1]} in
        --generic | --type)
            COMPREPLY=($(compgen -W "$(zoquery complete servicetypes "$cur" 2>/dev/null)" -- "$cur"))
            return
            ;;
        --constraint | --desktop)
            return
            ;;
        --constraint-file)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        local options="--help --json"
        case $command in
            mime) options+=" --generic --constraint --constraint-file" ;;
            type) options+=" --constraint --constraint-file" ;;
            check) options+=" --stale" ;;
            plugins) options+=" --type --constraint" ;;
            autostart) options+=" --desktop" ;;
            open | launch) options+=" --dry-run" ;;
        esac
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi

    local kind=""
    case $command in
        mime | default) ((arguments == 0)) && kind=mimetypes ;;
        explain | set-default)
            ((arguments == 0)) && kind=mimetypes
            ((arguments == 1)) && kind=ids
            ;;
        service) ((arguments == 0)) && kind=ids ;;
        type) ((arguments == 0)) && kind=servicetypes ;;
        complete) ((arguments == 0)) && COMPREPLY=($(compgen -W "mimetypes ids servicetypes" -- "$cur")) ;;
        check | validate | filetype | open) COMPREPLY=($(compgen -f -- "$cur")) ;;
        launch)
            if ((arguments == 0)); then
                kind=ids
            else
                COMPREPLY=($(compgen -f -- "$cur"))
            fi
            ;;
        autostart) ((arguments == 0)) && COMPREPLY=($(compgen -W "list enable disable" -- "$cur")) ;;
    esac
    if [[ -n $kind ]]; then
        local IFS=$'\n'
        COMPREPLY=($(zoquery complete "$kind" "$cur" 2>/dev/null))
    fi
}

complete -F _zoquery zoquery
