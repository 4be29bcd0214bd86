# bash completion for kindler(1)                           -*- shell-script -*-
#
# kindler's first argument is a command to start and the rest are that command's
# arguments, so once the command name is typed its own completion takes over,
# as for sudo or nohup. Only a first argument led by a dash is kindler's own:
# -h prints the usage, -help takes a value that is never used.

_kindler()
{
    local cur prev words cword
    _init_completion || return

    if ((cword == 1)) && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-h -help --help' -- "$cur"))
        return
    fi
    # kindler starts its first argument as typed, so after a flag there is no
    # command whose completion could apply: -h ends the run and -help's value is
    # free text.
    [[ ${words[1]} == -* ]] && return

    _command_offset 1
} &&
    complete -F _kindler kindler

# ex: filetype=sh
