// How help and the manual page show an option of the command tree.
#include <algorithm>

#include "cli/tree.h"

namespace orva::cli {

// Turns the options of a command into the pieces help prints: typed name, value name, usage text
// with its default, and groups by category. No state is kept between calls; optionGroups filters
// with shownInHelp, and the other functions each work on one option at a time.
bool takesValue(OptionKind k) { return k != OptionKind::Bool && k != OptionKind::Count; }

std::string dashed(const std::string& name) { return (name.size() == 1 ? "-" : "--") + name; }

std::string placeholder(const OptionSpec& o) {
    auto a = o.usage.find('`');
    if (a != std::string::npos) {
        auto b = o.usage.find('`', a + 1);
        // Empty quotes do not count as a name. For "Read `FILE`" a is 5 and b is 10, which gives
        // the 4 characters "FILE".
        if (b != std::string::npos && b > a + 1) return o.usage.substr(a + 1, b - a - 1);
    }
    return "value";
}

std::string usageText(const OptionSpec& o) {
    std::string u = o.usage;
    u.erase(std::remove(u.begin(), u.end(), '`'), u.end());
    if (!o.showDefault) return u;
    // Checked before defaultValue, so the text appears even for an option without a default.
    if (!o.defaultText.empty()) return u + " (default: " + o.defaultText + ")";
    if (o.defaultValue.empty()) return u;
    if (o.kind == OptionKind::String || o.kind == OptionKind::Path) return u + " (default: \"" + o.defaultValue + "\")";
    return u + " (default: " + o.defaultValue + ")";
}

bool shownInHelp(Visibility v, bool hideInternal) {
    return v == Visibility::Shown || (v == Visibility::Internal && !hideInternal);
}

std::vector<OptionGroup> optionGroups(const CommandSpec& c, bool hideInternal) {
    // The group with the empty category exists before the loop, so uncategorised options land
    // first wherever they are declared.
    std::vector<OptionGroup> groups(1);
    for (const auto& o : c.options) {
        if (!shownInHelp(o.visibility, hideInternal)) continue;
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.category == o.category; });
        if (it == groups.end()) it = groups.insert(groups.end(), OptionGroup{o.category, {}});
        // The groups point into c.options, so the command must outlive them unchanged.
        it->options.push_back(&o);
    }
    return groups;
}

}  // namespace orva::cli
