# bash completion for mordavine(1); loaded on demand by bash-completion, whose helpers it uses.
# Every option may be given once, so an option already on the line is not offered again.

# Value-taking options and their fixed values; an empty list means free text.
declare -gA _mordavine_values=(
    [-a]='accessed created modified' [--attribute]='accessed created modified'
    [-r]='largest oldest smallest youngest' [--return]='largest oldest smallest youngest'
    [-n]='' [--number]='' [-e]='' [--exclude]='' [-i]='' [--include]=''
    [-o]='' [--output]=''
)

# Short letter -> long name, in the order of the help screen.
declare -ga _mordavine_options=(
    a:attribute d:directories n:number e:exclude i:include o:output r:return
    w:weird x:xdev h:help V:version
)

# Output letters: a set, so offer the typed letters extended by each letter not yet there.
# '0' and 'j' stand alone ('0' refuses company, 'j' ignores it).
_mordavine_output_letters()
{
    local cur=$1 letter
    if [[ -z $cur ]]; then
        COMPREPLY=(i p u b j 0)
        return
    fi
    [[ $cur == +([ipubj0]) ]] || return
    COMPREPLY=("$cur")
    [[ $cur == *[0j]* ]] && return
    for letter in i p u b; do
        [[ $cur == *$letter* ]] || COMPREPLY+=("$cur$letter")
    done
}

# Prints the short letters of the options already given before the current word.
_mordavine_used_letters()
{
    local i word letter long pair takes_value=""
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ -n $takes_value ]]; then
            takes_value=""
            continue
        fi
        case $word in
            --) return ;;
            --*)
                long=${word%%=*}
                for pair in "${_mordavine_options[@]}"; do
                    [[ --${pair#*:} == "$long" ]] || continue
                    printf '%s' "${pair%%:*}"
                    [[ $word != *=* && -v _mordavine_values[$long] ]] && takes_value=1
                done
                ;;
            -?*)
                # A group of flags, possibly ended by one option with its value attached.
                for ((letter = 1; letter < ${#word}; letter++)); do
                    printf '%s' "${word:letter:1}"
                    if [[ -v _mordavine_values[-${word:letter:1}] ]]; then
                        ((letter == ${#word} - 1)) && takes_value=1
                        break
                    fi
                done
                ;;
        esac
    done
}

_mordavine()
{
    local cur prev words cword split
    _init_completion -s || return

    local i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} == -- ]]; then
            _filedir -d
            return
        fi
    done

    # The option whose value is being typed: the previous word, or the last letter of a
    # group such as "-dr".
    local option=$prev
    [[ $prev == -+([dwx])[aenior] ]] && option=-${prev: -1}
    if [[ $prev == -* && -v _mordavine_values[$option] ]]; then
        case $option in
            -o | --output) _mordavine_output_letters "$cur" ;;
            *) COMPREPLY=($(compgen -W "${_mordavine_values[$option]}" -- "$cur")) ;;
        esac
        return
    fi
    $split && return

    if [[ $cur == -* ]]; then
        local used pair candidates=()
        used=$(_mordavine_used_letters)
        for pair in "${_mordavine_options[@]}"; do
            [[ $used == *${pair%%:*}* ]] && continue
            candidates+=("-${pair%%:*}" "--${pair#*:}")
        done
        COMPREPLY=($(compgen -W "${candidates[*]}" -- "$cur"))
        return
    fi

    _filedir -d
}

complete -F _mordavine mordavine
