// Shell completion: the candidates for the word being completed, from the
// words typed before it.
#include "cli/app.h"
#include "cli/words.h"

namespace orva::cli {

std::string CommandLine::completion(const std::vector<std::string>& words) const {
    Walk w = walkWords(root_, words);
    const ParsedLevel& l = *w.level;
    const std::string current = words.empty() ? std::string() : words.back();
    std::vector<std::string> options;
    for (const auto& o : l.def->options)
        if (shown(o.visibility)) options.push_back("--" + o.name);
    options.emplace_back("--help");
    if (l.parent == nullptr) options.emplace_back("--version");
    std::string out;
    auto commands = [&] {
        for (const auto& c : l.def->commands)
            if (shown(c.visibility)) out += c.name + "\n";
    };

    // The shell sends the word being completed only when it starts with "-",
    // so a last word that is a whole option may still be in the typing or
    // already be done. Offer what may follow it and let the shell's filter by
    // the typed text choose; after an option that wants a value, offer nothing
    // and leave the value to the shell's own completion.
    if (w.valueAtEnd) {  // an option's value, done or in the typing: what follows it
        commands();
        return out;
    }
    // "--format=j": the option's values in that form.
    if (current.starts_with("--") && current.find('=') != std::string::npos) {
        if (const OptionSpec* o = findLongOption(l, current.substr(0, current.find('='))))
            for (const auto& v : o->choices) out += current.substr(0, current.find('=') + 1) + v + "\n";
        return out;
    }
    switch (lastOption(l, current)) {
        case LastOption::NeedsValue:
            // A value from a fixed set; any other value is left to the shell.
            if (const OptionSpec* o = valueOption(l, current))
                for (const auto& v : o->choices) out += v + "\n";
            return out;
        case LastOption::Finished:
            commands();
            for (const auto& n : options) out += n + "\n";
            return out;
        case LastOption::None: break;
    }
    if (!current.empty() && current[0] == '-') {
        for (const auto& n : options)
            if (n.starts_with(current)) out += n + "\n";
        return out;
    }
    commands();
    return out;
}

}  // namespace orva::cli
