# Drives zsh's completion system in a pseudo-terminal and prints what it offers.
# Usage: zsh -f zsh_complete.zsh COMPLETION_DIR LINE... ; prints "== LINE" and one "HIT<match>"
# line per match offered when Tab is pressed at the end of LINE.
zmodload zsh/zpty || exit 3
compdir=$1
shift

zpty shell zsh -f -i
# Inside the pseudo-terminal: load the completion system with our directory first, and wrap
# compadd so that every match it adds is also printed.
zpty -w shell "fpath=(${(q)compdir} \$fpath); PROMPT='' RPROMPT=''"
zpty -w shell "autoload -Uz compinit && compinit -u -D; zstyle ':completion:*' insert-tab false"
zpty -w shell 'compadd() {
    if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
    local -a hits; local h
    builtin compadd -A hits "$@"
    for h in $hits; do print -rn -- $'"'"'\nHIT<'"'"'"$IPREFIX$h"$'"'"'>\n'"'"'; done
    builtin compadd "$@"
}'
zpty -w shell "bindkey '^I' complete-word; print REA''DY"
zpty -r shell out '*READY*'

for line in "$@"; do
    zpty -n -w shell "$line"$'\t'
    # Kill the line, then print a marker whose echo differs from its output.
    zpty -n -w shell $'\C-U'"print ENDM''ARK"$'\n'
    zpty -r shell out '*ENDMARK*'
    print -r -- "== $line"
    print -r -l -- ${(M)${(f)out//$'\r'/}:#HIT<*}
done
zpty -d shell
