// JSON output for the console: re-indenting and colouring, and the colour decision.
#include "cli/jsonfmt.h"

#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/console.h"

namespace orva::cli {

namespace {

constexpr long kWidth = 80;
constexpr std::string_view kIndent = "  ";
// Deeper documents are left as they are rather than risk the stack.
constexpr int kMaxDepth = 1000;

bool blank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Re-indenter. An array is first tried in its one-line form ("[1, 2, [3, 4]]"),
// which objects cannot take part in; when that form fits within the line width
// together with what already stands on its line (indentation, member name), it
// stays, otherwise the array is laid out one element per line.
class Indenter {
public:
    explicit Indenter(std::string_view json) : json_(json) {}

    std::string run() {
        size_t i = 0;
        any(i, true, 0);
        if (!buf_.empty()) buf_ += '\n';
        return std::move(buf_);
    }

private:
    // pretty: indented layout; otherwise the one-line form, which fails
    // (returns false) on meeting an object.
    bool any(size_t& i, bool pretty, int tabs) {
        for (; i < json_.size(); i++) {
            char c = json_[i];
            if (blank(c)) continue;
            if (c == '"') {
                string(i);
                return true;
            }
            if ((c >= '0' && c <= '9') || c == '-') {
                number(i);
                return true;
            }
            if (c == '{') return container(i, '{', '}', pretty, tabs);
            if (c == '[') return container(i, '[', ']', pretty, tabs);
            switch (c) {
                case 't': buf_ += "true"; i += 4; return true;
                case 'f': buf_ += "false"; i += 5; return true;
                case 'n': buf_ += "null"; i += 4; return true;
                default: break;
            }
        }
        return true;
    }

    void string(size_t& i) {
        size_t s = i;
        for (i++; i < json_.size(); i++) {
            if (json_[i] == '"') {
                size_t backslashes = 0;
                for (size_t j = i - 1; j > s && json_[j] == '\\'; j--) backslashes++;
                if (backslashes % 2 == 1) continue;
                i++;
                break;
            }
        }
        buf_.append(json_.substr(s, i - s));
    }

    void number(size_t& i) {
        size_t s = i;
        for (i++; i < json_.size(); i++) {
            char c = json_[i];
            if (blank(c) || c == ',' || c == ':' || c == ']' || c == '}') break;
        }
        buf_.append(json_.substr(s, i - s));
    }

    // Columns taken on the current line, counting characters, not bytes.
    long columns(size_t from) const {
        long n = 0;
        for (size_t k = from; k < buf_.size(); k++)
            if ((static_cast<unsigned char>(buf_[k]) & 0xC0) != 0x80) n++;
        return n;
    }

    void newline(int tabs) {
        // An array's ", " separator turns into ",\n".
        if (buf_.back() == ' ') buf_.back() = '\n';
        else buf_ += '\n';
        for (int t = 0; t < tabs; t++) buf_ += kIndent;
    }

    bool container(size_t& i, char open, char close, bool pretty, int tabs) {
        if (pretty && open == '[') {
            size_t lineStart = buf_.rfind('\n');
            lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
            size_t s1 = buf_.size(), s2 = i;
            if (container(i, '[', ']', false, 0) && columns(lineStart) <= kWidth) return true;
            buf_.resize(s1);
            i = s2;
        } else if (!pretty && open == '{') {
            return false;
        }
        buf_ += open;
        i++;
        int n = 0;
        for (; i < json_.size(); i++) {
            char c = json_[i];
            if (blank(c)) continue;
            if (c == close) {
                if (pretty && n > 0) newline(tabs);
                buf_ += close;
                i++;
                return true;
            }
            if (open == '[' || c == '"') {
                if (n > 0) {
                    buf_ += ',';
                    if (open == '[') buf_ += ' ';
                }
                if (pretty) newline(tabs + 1);
                if (open == '{') {
                    string(i);
                    buf_ += ':';
                    if (pretty) buf_ += ' ';
                }
                if (!any(i, pretty, tabs + 1) && !pretty) return false;
                i--;
                n++;
            }
        }
        return true;
    }

    std::string_view json_;
    std::string buf_;
};

// Nesting depth of a document, brackets inside strings not counted.
int depth(std::string_view json) {
    int d = 0, maxD = 0;
    bool inString = false;
    for (size_t i = 0; i < json.size(); i++) {
        char c = json[i];
        if (inString) {
            if (c == '\\') i++;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            maxD = std::max(maxD, ++d);
        } else if (c == '}' || c == ']') {
            d--;
        }
    }
    return maxD;
}

std::string indentJson(std::string_view json) {
    // Only a well-formed document can be laid out; anything else stays as it is.
    if (!nlohmann::json::accept(json.begin(), json.end()) || depth(json) > kMaxDepth) return std::string(json);
    return Indenter(json).run();
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kKey = "\x1b[1m\x1b[94m";
constexpr std::string_view kString = "\x1b[32m";
constexpr std::string_view kNumber = "\x1b[33m";
constexpr std::string_view kBool = "\x1b[36m";
constexpr std::string_view kNull = "\x1b[2m";
constexpr std::string_view kEscape = "\x1b[35m";
constexpr std::string_view kBracket = "\x1b[1m";

// Copies a byte, writing stray control characters as \u00XX so that none of
// them reaches the terminal.
void put(std::string& dst, char c) {
    static constexpr char hex[] = "0123456789abcdef";
    auto u = static_cast<unsigned char>(c);
    if (u < ' ' && c != '\r' && c != '\n' && c != '\t' && c != '\v') {
        dst += "\\u00";
        dst += hex[u >> 4];
        dst += hex[u & 0xF];
        return;
    }
    dst += c;
}

std::string colorJson(std::string_view src) {
    struct Level {
        char kind;
        bool key;  // inside an object, the next string is a member name
    };
    std::vector<Level> stack;
    std::string dst;
    dst.reserve(src.size() * 2);
    for (size_t i = 0; i < src.size(); i++) {
        char c = src[i];
        if (c == '"') {
            bool key = !stack.empty() && stack.back().key;
            std::string_view style = key ? kKey : kString;
            dst += style;
            put(dst, '"');
            for (i++; i < src.size(); i++) {
                if (src[i] == '\\') {
                    // An escape sequence: backslash and one character, or \uXXXX.
                    dst += kReset;
                    dst += kEscape;
                    size_t len = i + 1 < src.size() && src[i + 1] == 'u' ? 6 : 2;
                    for (size_t k = 0; k < len && i < src.size(); k++, i++) put(dst, src[i]);
                    i--;
                    dst += kReset;
                    dst += style;
                    continue;
                }
                put(dst, src[i]);
                if (src[i] == '"') break;
            }
            dst += kReset;
        } else if (c == '{' || c == '[') {
            stack.push_back({c, c == '{'});
            dst += kBracket;
            put(dst, c);
            dst += kReset;
        } else if ((c == '}' || c == ']') && !stack.empty()) {
            stack.pop_back();
            dst += kBracket;
            put(dst, c);
            dst += kReset;
        } else if ((c == ':' || c == ',') && !stack.empty() && stack.back().kind == '{') {
            stack.back().key = !stack.back().key;
            put(dst, c);
        } else {
            std::string_view style;
            if ((c >= '0' && c <= '9') || c == '-') style = kNumber;
            else if (c == 't' || c == 'f') style = kBool;
            else if (c == 'n') style = kNull;
            if (style.empty()) {
                put(dst, c);
                continue;
            }
            dst += style;
            for (; i < src.size(); i++) {
                char d = src[i];
                if (blank(d) || d == ',' || d == ':' || d == ']' || d == '}') {
                    i--;
                    break;
                }
                put(dst, d);
            }
            dst += kReset;
        }
    }
    return dst;
}

}  // namespace

bool colourAllowed() {
    const char* env = std::getenv("NO_COLOR");
    if (env != nullptr && *env != '\0') return false;
    // A Windows console shows escapes only with virtual-terminal processing.
    return console::enableColours(1);
}

std::string FormatJson(bool pretty, bool color, std::string_view json) {
    std::string out = pretty ? indentJson(json) : std::string(json);
    if (color) out = colorJson(out);
    return out;
}

std::string formatJsonAsString(bool pretty, bool color, std::string_view json) {
    std::string out = FormatJson(pretty, color, json);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace orva::cli
