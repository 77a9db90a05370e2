# Makes a zsh completion script (one that defines a function and registers it
# with compdef when sourced) into a function file that compinit loads from a
# completion directory such as vendor-completions: the "#compdef" line names the
# command, and on first use the file's body runs the script, then completes the
# command line at hand with the function the script registered.
#   cmake -DIN=<script> -DOUT=<file> -DNAME=<command> -P zsh-function.cmake
file(READ "${IN}" script)
file(WRITE "${OUT}.tmp" "#compdef ${NAME}\n${script}\n\${_comps[${NAME}]} \"$@\"\n")
file(RENAME "${OUT}.tmp" "${OUT}")
