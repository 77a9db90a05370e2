// The completion command: shell scripts that ask the program itself (orva-cmd,
// or orva-sim) for the candidates of the word being completed.
#include <string>
#include <string_view>

#include "cli/command.h"

namespace orva::cli {

namespace {

// The scripts run the typed words as a command (never through eval), so
// nothing on the command line is expanded a second time while completing.
constexpr std::string_view kBashScript = R"(#!/bin/bash

# Some systems have a bash without the _init_completion function of the
# bash-completion package; this script brings a minimal version of it.
_cli_init_completion() {
  COMPREPLY=()
  _get_comp_words_by_ref "$@" cur prev words cword
}

_cli_bash_autocomplete() {
  if [[ "${COMP_WORDS[0]}" != "source" ]]; then
    local cur prev words cword opts candidate
    local -a request
    COMPREPLY=()
    cur="${COMP_WORDS[COMP_CWORD]}"
    if declare -F _init_completion >/dev/null 2>&1; then
      _init_completion -n "=:" || return
    else
      _cli_init_completion -n "=:" || return
    fi
    words=("${words[@]:0:cword}")
    request=("${words[@]}")
    if [[ "$cur" == -* ]]; then
      request+=("$cur")
    fi
    request+=("--generate-bash-completion")
    opts=$("${request[@]}" 2>/dev/null)
    while IFS= read -r candidate; do
      if [[ -n "$candidate" && "$candidate" == "$cur"* ]]; then
        COMPREPLY+=("$candidate")
      fi
    done <<< "$opts"
    return 0
  fi
}

complete -o bashdefault -o default -o nospace -F _cli_bash_autocomplete orva-cmd
)";

constexpr std::string_view kPowershellScript = R"($name = "orva-cmd"
Register-ArgumentCompleter -Native -CommandName $name -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @($commandAst.CommandElements | ForEach-Object { $_.Extent.Text })
    $rest = @()
    if ($words.Count -gt 1) { $rest = $words[1..($words.Count - 1)] }
    & $words[0] @rest --generate-bash-completion | Where-Object {
        $_ -ne '' -and $_.StartsWith($wordToComplete, [System.StringComparison]::OrdinalIgnoreCase)
    } | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }
}
)";

constexpr std::string_view kZshScript = R"(
_cli_zsh_autocomplete() {
  local -a opts
  local cur
  cur=${words[-1]}
  if [[ "$cur" == -* ]]; then
    opts=("${(@f)$(${words[@]:0:#words[@]-1} ${cur} --generate-bash-completion)}")
  else
    opts=("${(@f)$(${words[@]:0:#words[@]-1} --generate-bash-completion)}")
  fi

  if [[ "${opts[1]}" != "" ]]; then
    _describe 'values' opts
  else
    _files
  fi
}

compdef _cli_zsh_autocomplete orva-cmd
)";

// A script as it serves the program `name`: the scripts above are written for
// "orva-cmd", which they name only where they register.
std::string forProgram(std::string_view script, std::string_view name) {
    constexpr std::string_view kName = "orva-cmd";
    std::string out;
    size_t from = 0;
    for (size_t at; (at = script.find(kName, from)) != std::string_view::npos; from = at + kName.size()) {
        out.append(script.substr(from, at - from));
        out.append(name);
    }
    out.append(script.substr(from));
    return out;
}

Error cmdCompletion(Command& c) {
    const std::string& program = c.platform().program;
    if (c.Bool("bash")) {
        c.out(forProgram(kBashScript, program));
        return {};
    }
    if (c.Bool("powershell")) {
        c.out(forProgram(kPowershellScript, program));
        return {};
    }
    if (c.Bool("zsh")) {
        c.out(forProgram(kZshScript, program));
        return {};
    }
    return exitError("no shell type specified", 1);
}

}  // namespace

void addCompletionCommands(HandlerTable& table) { table.add("completion", cmdCompletion); }

}  // namespace orva::cli
