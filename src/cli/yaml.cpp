// A block-style YAML writer over JSON documents, with quoting that keeps every text a text.
#include "cli/yaml.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"

namespace orva::cli {

namespace {

// Characters that YAML never takes as they are in a plain or block scalar.
bool printable(char32_t c) {
    if (c == '\t' || c == '\n') return false;  // handled by the callers
    if (c < 0x20 || c == 0x7F) return false;
    if (c >= 0x80 && c <= 0x9F) return false;  // C1 controls, NEL among them
    if (c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) return false;
    return true;
}

// The text as code points; invalid UTF-8 becomes U+FFFD.
std::u32string decode(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        size_t n = text::decodeUtf8(s, i, cp);
        if (n == 0) {
            out += char32_t{0xFFFD};
            ++i;
        } else {
            out += cp;
            i += n;
        }
    }
    return out;
}

std::string encode(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) text::appendUtf8(out, c);
    return out;
}

char32_t lowerAscii(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Texts that a YAML 1.1 or 1.2 reader would take as null, a boolean, a number,
// a date or a merge key when written plain. Anything that starts like a number
// is quoted: YAML 1.1 also reads "1_000", "1:20", "0b101" and "2024-01-02" as
// numbers or dates.
bool looksLikeOtherType(std::u32string_view s) {
    char32_t c0 = s[0];
    if (c0 >= '0' && c0 <= '9') return true;
    if ((c0 == '+' || c0 == '-' || c0 == '.') && s.size() > 1 && ((s[1] >= '0' && s[1] <= '9') || s[1] == '.'))
        return true;
    static const std::array<std::u32string_view, 16> words = {U"null", U"~",    U"true",  U"false", U"yes",  U"no",
                                                              U"on",   U"off",  U"y",     U"n",     U".inf", U"+.inf",
                                                              U"-.inf", U".nan", U"<<",   U"="};
    std::u32string low(s);
    std::transform(low.begin(), low.end(), low.begin(), lowerAscii);
    return std::find(words.begin(), words.end(), low) != words.end();
}

// Characters with a meaning in YAML somewhere in a plain scalar or at its start.
bool special(char32_t c) {
    return std::u32string_view(U":#,[]{}&*!|>'\"%@`\\").find(c) != std::u32string_view::npos;
}

bool plainOk(std::u32string_view s) {
    if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
    if (s.front() == '-' || s.front() == '?') return false;
    if (looksLikeOtherType(s)) return false;
    return std::all_of(s.begin(), s.end(), [](char32_t c) { return printable(c) && !special(c); });
}

// Whether a text with line breaks keeps its exact content as a literal block:
// a first line that sets the indentation, no line of blanks only, nothing unprintable.
bool literalOk(std::u32string_view s) {
    if (s.empty() || s.front() == ' ' || s.front() == '\n') return false;
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find('\n', start);
        if (end == std::u32string_view::npos) end = s.size();
        auto line = s.substr(start, end - start);
        if (!line.empty() && line.find_first_not_of(U' ') == std::u32string_view::npos) return false;
        for (char32_t c : line)
            if (!printable(c)) return false;
        start = end + 1;
    }
    return std::any_of(s.begin(), s.end(), [](char32_t c) { return c != '\n'; });
}

std::string doubleQuoted(std::u32string_view s) {
    std::string out = "\"";
    for (char32_t c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0: out += "\\0"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\v': out += "\\v"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case 0x1B: out += "\\e"; break;
            case 0x2028: out += "\\L"; break;
            case 0x2029: out += "\\P"; break;
            default:
                // NEL too goes as \x85: some readers turn its \N into a bare byte.
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
                    out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
                else if (c == 0xFEFF || c == 0xFFFE || c == 0xFFFF)
                    out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
                else
                    text::appendUtf8(out, c);
        }
    }
    return out + "\"";
}

// A literal block whose lines stand at `indent`; the chomping indicator keeps
// exactly the text's trailing line breaks.
std::string literal(std::u32string_view s, int indent) {
    size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
    std::string out = trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
    const std::string pad(indent, ' ');
    std::u32string_view body = s.substr(0, s.size() - (trailing ? 1 : 0));
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::u32string_view::npos) end = body.size();
        auto line = body.substr(start, end - start);
        out += '\n';
        if (!line.empty()) out += pad + encode(line);
        start = end + 1;
    }
    return out;
}

std::string key(const std::string& k) {
    auto s = decode(k);
    return plainOk(s) ? encode(s) : doubleQuoted(s);
}

std::string textScalar(const std::string& v, int indent) {
    auto s = decode(v);
    if (s.find('\n') != std::u32string::npos && literalOk(s)) return literal(s, indent);
    return plainOk(s) ? encode(s) : doubleQuoted(s);
}

// Floats in exponent form with a fraction and a signed exponent.
std::string number(const json::Json& v) {
    std::string t = json::dump(v);
    if (!v.is_number_float()) return t;
    size_t e = t.find_first_of("eE");
    if (e == std::string::npos) return t;
    std::string mant = t.substr(0, e), exp = t.substr(e + 1);
    if (mant.find('.') == std::string::npos) mant += ".0";
    if (!exp.empty() && exp[0] != '+' && exp[0] != '-') exp = "+" + exp;
    return mant + "e" + exp;
}

std::string scalar(const json::Json& v, int indent) {
    switch (v.type()) {
        case json::Json::value_t::string: return textScalar(v.get_ref<const std::string&>(), indent);
        case json::Json::value_t::binary: {
            const auto& b = v.get_binary();
            return textScalar(json::base64(std::span<const uint8_t>(b.data(), b.size())), indent);
        }
        case json::Json::value_t::object: return "{}";
        case json::Json::value_t::array: return "[]";
        case json::Json::value_t::number_integer:
        case json::Json::value_t::number_unsigned:
        case json::Json::value_t::number_float: return number(v);
        default: return json::dump(v);  // null, true, false
    }
}

bool nested(const json::Json& v) { return v.is_structured() && !v.empty(); }

void block(std::string& out, const json::Json& v, int indent);

// One list item: the first line of a nested block goes on the dash's line.
void item(std::string& out, const json::Json& v, int indent) {
    out += std::string(indent, ' ') + "- ";
    if (!nested(v)) {
        out += scalar(v, indent + 2) + "\n";
        return;
    }
    std::string inner;
    block(inner, v, indent + 2);
    out += inner.substr(indent + 2);
}

// The members of an object or the items of a list, each line at `indent`.
void block(std::string& out, const json::Json& v, int indent) {
    const std::string pad(indent, ' ');
    if (v.is_array()) {
        for (const auto& e : v) item(out, e, indent);
        return;
    }
    for (const auto& [k, e] : v.items()) {
        out += pad + key(k) + ":";
        if (nested(e)) {
            out += "\n";
            block(out, e, indent + 2);
        } else {
            out += " " + scalar(e, indent + 2) + "\n";
        }
    }
}

}  // namespace

std::string toYaml(const json::Json& doc) {
    std::string out;
    if (nested(doc)) {
        block(out, doc, 0);
        out.pop_back();  // the last line's newline
    } else {
        out = scalar(doc, 2);
    }
    return out;
}

}  // namespace orva::cli
