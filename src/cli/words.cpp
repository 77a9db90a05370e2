// The shape of a command line: the word walker over the command tree.
#include "cli/words.h"

namespace orva::cli {

// Reads a command line word by word against the tree and tells commands, options and values apart.
// walkWords leads: for each word it asks optionWords how many words to step over, and otherwise
// lets ParsedLevel::command choose the next level. commandBeforeOptionsEnd builds on that walk.
// Options are looked up in the given level alone, not in its parents, and results point into the
// tree, which must outlive them.
const ParsedOption* ParsedLevel::option(std::string_view name) const {
    for (const auto& o : options)
        if (o.def->name == name) return &o;
    return nullptr;
}

const ParsedLevel* ParsedLevel::command(std::string_view word) const {
    for (const auto& c : commands) {
        if (c.def->name == word) return &c;
        for (const auto& a : c.def->aliases)
            if (a == word) return &c;
    }
    return nullptr;
}

std::string ParsedLevel::fullName() const {
    const ParsedLevel* top = this;
    while (top->parent) top = top->parent;
    std::string n = top->def->name;
    if (!path.empty()) n += " " + path;
    return n;
}

bool matchesName(const OptionSpec& o, std::string_view n) {
    if (o.name == n) return true;
    return std::find(o.aliases.begin(), o.aliases.end(), n) != o.aliases.end();
}

const OptionSpec* findOption(const ParsedLevel& l, std::string_view name) {
    for (const auto& o : l.def->options)
        if (matchesName(o, name)) return &o;
    return nullptr;
}

const OptionSpec* findLongOption(const ParsedLevel& l, std::string_view word) {
    std::string_view name = word.substr(2);
    // The word must start with "--", since two characters are cut unseen. A single letter after
    // them is refused, so "--v" does not find "v".
    return name.size() > 1 ? findOption(l, name) : nullptr;
}

size_t optionWords(const ParsedLevel& l, const std::string& w) {
    if (w.size() < 2 || w[0] != '-' || w == "--") return 0;
    if (w[1] == '-') {
        // The value is already in the word, so the option need not be known.
        if (w.find('=') != std::string::npos) return 1;
        const OptionSpec* o = findLongOption(l, w);
        return o && valueIsNextWord(*o) ? 2 : 1;
    }
    for (size_t k = 1; k < w.size(); ++k) {
        const OptionSpec* o = findOption(l, std::string_view(w).substr(k, 1));
        // If "n" takes a value and "v" does not, "-vn5" is one word with the value "5", while
        // "-vn" ends at "n" and takes the next word. Unknown letters are passed over.
        if (o && takesValue(o->kind)) return k + 1 == w.size() ? 2 : 1;
    }
    return 1;
}

Walk walkWords(const ParsedLevel& root, const std::vector<std::string>& words) {
    const ParsedLevel* l = &root;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--") return {l, {}, i};
        if (size_t n = optionWords(*l, w)) {
            // The option is the last word but one, so its value is the last. An option that is
            // itself last has no value yet and does not set valueAtEnd.
            if (n == 2 && i + 2 == words.size()) return {l, {}, words.size(), true};
            i += n - 1;
            continue;
        }
        if (const ParsedLevel* c = l->command(w)) {
            l = c;
            continue;
        }
        // A level without sub-commands takes the word as an argument, and the walk goes on because
        // options may still follow.
        if (!l->def->commands.empty()) return {l, w, i};
    }
    return {l, {}, words.size()};
}

std::vector<std::string> commandBeforeOptionsEnd(const ParsedLevel& root, std::vector<std::string> words,
                                                 Walk& stop) {
    Walk w = walkWords(root, words);
    // The walk also stops at an unknown command word; then, as when it reaches the end, the words
    // go back unchanged and stop is not set.
    if (w.end == words.size() || words[w.end] != "--") return words;
    const ParsedLevel* l = w.level;
    if (l->def->commands.empty()) return words;  // the command's own "--"
    size_t i = w.end;
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
    while (i < words.size() && !l->def->commands.empty()) {
        const ParsedLevel* c = l->command(words[i]);
        if (!c) {
            // The "--" is already erased, so this index counts in the returned words, not in those
            // passed in.
            stop = {l, words[i], i};
            return words;
        }
        l = c;
        ++i;
    }
    // If "values" has no sub-commands, "-- values x" becomes "values -- x". With nothing after the
    // command no "--" is put back.
    if (i < words.size()) words.insert(words.begin() + static_cast<std::ptrdiff_t>(i), "--");
    return words;
}

std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

bool optionLike(const std::string& w) {
    // A digit or a dot after the dash marks a number, as in "-5" or "-.5". The cast is needed
    // because isdigit is undefined for negative char values.
    return w.size() >= 2 && w[0] == '-' && w != "--" && !std::isdigit(static_cast<unsigned char>(w[1])) && w[1] != '.';
}

std::string optionName(const std::string& w) {
    if (w[1] != '-') return w.substr(1, 1);
    // For "--name=5" the "=" is at 6, so 4 characters are taken from position 2. The word must
    // have at least two characters.
    return w.substr(2, w.find('=') == std::string::npos ? std::string::npos : w.find('=') - 2);
}

bool takesOption(const ParsedLevel& l, const std::string& w) {
    if (w[1] == '-') {
        const std::string name = optionName(w);
        // Help is accepted at every level, version only at the root; neither is looked up.
        return name == "help" || (l.parent == nullptr && name == "version") || findLongOption(l, w.substr(0, w.find('=')));
    }
    for (size_t k = 1; k < w.size(); ++k) {
        if (w[k] == 'h') continue;
        const OptionSpec* o = findOption(l, std::string_view(w).substr(k, 1));
        // One unknown letter rejects the whole word, unless an earlier letter has already claimed
        // the rest as its value.
        if (!o) return false;
        if (takesValue(o->kind)) return true;  // the rest of the word is its value
    }
    return true;
}

LastOption lastOption(const ParsedLevel& l, const std::string& w) {
    const bool root = l.parent == nullptr;
    if (w.size() < 2 || w[0] != '-' || w == "--") return LastOption::None;
    if (w[1] == '-') {
        std::string_view name = std::string_view(w).substr(2);
        if (name == "help" || (root && name == "version")) return LastOption::Finished;
        const OptionSpec* o = findLongOption(l, w);
        // A name typed only in part matches nothing here, so it counts as unfinished.
        if (!o) return LastOption::None;
        return valueIsNextWord(*o) ? LastOption::NeedsValue : LastOption::Finished;
    }
    for (size_t k = 1; k < w.size(); ++k) {
        if (w[k] == 'h') continue;
        const OptionSpec* o = findOption(l, std::string_view(w).substr(k, 1));
        if (!o) return LastOption::None;
        if (takesValue(o->kind)) return k + 1 == w.size() ? LastOption::NeedsValue : LastOption::Finished;
    }
    return LastOption::Finished;
}

const OptionSpec* valueOption(const ParsedLevel& l, const std::string& w) {
    if (w[1] == '-') return findLongOption(l, w);
    // Relies on lastOption having answered NeedsValue: in combined short options the one still
    // waiting for its value is then the last letter.
    return findOption(l, std::string_view(w).substr(w.size() - 1, 1));
}

}  // namespace orva::cli
