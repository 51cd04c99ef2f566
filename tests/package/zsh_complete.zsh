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
# Tab completes and then prints a marker, so the driver knows the matches are all out before
# it types on: keys typed ahead of a completion can make zsh cut it short.
zpty -w shell 'complete-and-mark() { zle complete-word; print -rn -- $'"'"'\nTABDONE\n'"'"'; }'
zpty -w shell "zle -N complete-and-mark; bindkey '^I' complete-and-mark; print REA''DY"
zpty -r shell out '*READY*'

for line in "$@"; do
    zpty -n -w shell "$line"$'\t'
    zpty -r shell out '*TABDONE*'
    zpty -n -w shell $'\C-U'
    print -r -- "== $line"
    print -r -l -- ${(M)${(f)out//$'\r'/}:#HIT<*}
done
zpty -d shell
