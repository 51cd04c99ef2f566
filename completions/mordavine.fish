# fish completion for mordavine(1): options, the fixed values of -a and -r, the output letters
# of -o, and directories for the start directories. Every option may be given once.

# True when none of the given options (short letter, long name pairs) is on the line yet.
# A value-taking option just before the cursor does not count: its value is being completed.
function __mordavine_unused
    set -l tokens (commandline -opc)
    set -e tokens[1]
    if string match -q -r -- '^(-[dwx]*[aenior]|--(attribute|number|exclude|include|output|return))$' $tokens[-1]
        set -e tokens[-1]
    end
    for token in $tokens
        test "$token" = -- ; and return 0
        for pair in $argv
            set -l parts (string split : -- $pair)
            if string match -q -r -- "^--$parts[2](=.*)?\$" $token
                return 1
            end
            # A group of short flags such as -dwx, or a short option with its value attached.
            if string match -q -r -- "^-[dwx]*$parts[1]" $token
                return 1
            end
        end
    end
    return 0
end

# Output letters form a set: the typed letters extended by each letter not there yet.
# '0' and 'j' stand alone ('0' refuses company, 'j' ignores it).
function __mordavine_output_letters
    set -l typed (commandline -ct | string replace -r -- '^(--output=|-o)' '')
    if test -z "$typed"
        printf '%s\t%s\n' i 'local ISO 8601 time' p 'human-readable path' u 'Unix time in seconds' \
            b 'size in bytes' j 'one JSON document (alone)' 0 'NUL-terminated exact paths (alone)'
        return
    end
    string match -q -r -- '^[ipubj0]+$' $typed; or return
    echo $typed
    string match -q -r -- '[0j]' $typed; and return
    for letter in i p u b
        string match -q -- "*$letter*" $typed; or echo $typed$letter
    end
end

complete -c mordavine -f
complete -c mordavine -n 'not __fish_seen_argument -s h -l help -s V -l version' \
    -a '(__fish_complete_directories (commandline -ct) "start directory")'

complete -c mordavine -n '__mordavine_unused a:attribute' -s a -l attribute -x \
    -a 'accessed\t"access time" created\t"birth time" modified\t"modification time (default)"' \
    -d 'Which time attribute to sort on'
complete -c mordavine -n '__mordavine_unused d:directories' -s d -l directories \
    -d 'Evaluate also directories (not only files)'
complete -c mordavine -n '__mordavine_unused n:number' -s n -l number -x \
    -d 'Number of directory entries to return'
complete -c mordavine -n '__mordavine_unused e:exclude' -s e -l exclude -x \
    -d 'RE2 expression which the path must NOT match'
complete -c mordavine -n '__mordavine_unused i:include' -s i -l include -x \
    -d 'RE2 expression which the path must match'
complete -c mordavine -n '__mordavine_unused o:output' -s o -l output -x \
    -a '(__mordavine_output_letters)' -d 'What to output about each file'
complete -c mordavine -n '__mordavine_unused r:return' -s r -l return -x \
    -a 'largest oldest smallest youngest' -d 'What to sort on'
complete -c mordavine -n '__mordavine_unused w:weird' -s w -l weird \
    -d 'Accept weird option combinations'
complete -c mordavine -n '__mordavine_unused x:xdev' -s x -l xdev \
    -d 'Do not descend directories on other filesystems'
complete -c mordavine -n '__mordavine_unused h:help' -s h -l help -d 'Print help'
complete -c mordavine -n '__mordavine_unused V:version' -s V -l version -d 'Print version'
