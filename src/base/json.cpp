// JSON documents: bounded reading, compact output in the program's number and string forms, Base64 for bytes.
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/openssl.h"
#include "base/text.h"

namespace orva::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void dumpString(std::string& out, std::string_view s) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<uint8_t>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += kHex[c >> 4];
                        out += kHex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            i++;
            continue;
        }
        char32_t cp = 0;
        size_t n = text::decodeUtf8(s, i, cp);
        if (n == 0) {
            out += "\\ufffd";
            i++;
            continue;
        }
        // Line and paragraph separators break JavaScript string literals.
        if (cp == 0x2028 || cp == 0x2029) {
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

// The first `n` bytes of `s` or fewer, not ending inside a UTF-8 sequence.
std::string_view headOf(std::string_view s, size_t n) {
    if (n >= s.size()) return s;
    while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

constexpr size_t kWhole = std::numeric_limits<size_t>::max() / 2;

// The compact form of `j`. With a `limit`, writing stops soon after `out` holds
// more than `limit` bytes: a long value then costs no more than its first bytes.
void dumpValue(std::string& out, const Json& j, size_t limit = kWhole) {
    if (out.size() > limit) return;
    switch (j.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: out += "null"; break;
        case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(j.get<int64_t>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(j.get<uint64_t>()); break;
        case Json::value_t::number_float: {
            double d = j.get<double>();
            out += std::isfinite(d) ? text::formatFloat64(d) : std::string("null");
            break;
        }
        case Json::value_t::string:
            dumpString(out, headOf(j.get_ref<const std::string&>(), limit - out.size() + 1));
            break;
        case Json::value_t::binary: {
            const auto& bin = j.get_binary();
            out += '"' + base64(std::span<const uint8_t>(bin.data(), bin.size())) + '"';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : j) {
                if (out.size() > limit) return;
                if (!first) out += ',';
                first = false;
                dumpValue(out, e, limit);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, v] : j.items()) {
                if (out.size() > limit) return;
                if (!first) out += ',';
                first = false;
                dumpString(out, headOf(k, limit - out.size() + 1));
                out += ':';
                dumpValue(out, v, limit);
            }
            out += '}';
            break;
        }
    }
}

// The reader's message with the token it stopped at cut short: an unended
// string would otherwise put the whole rest of the document into the message.
std::string parseMessage(std::string what, const std::string& token) {
    what = readerText(what);
    constexpr size_t kShown = 40;
    if (token.size() <= kShown) return what;
    const std::string quoted = "'" + token + "'";
    if (size_t at = what.find(quoted); at != std::string::npos)
        what.replace(at, quoted.size(), "'" + std::string(headOf(token, kShown)) + "...'");
    return what;
}

// Builds the document as the library's own reader does, refusing nesting beyond
// kMaxDepth before it is built, and keeping the reader's error as a value.
template <typename J>
class BoundedReader {
public:
    BoundedReader(J& result, Floats floats) : dom_(result, false), floats_(floats) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(typename J::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(typename J::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(typename J::number_float_t v, const typename J::string_t& s) {
        if (floats_ == Floats::Float32) {
            float f = 0;
            const std::errc ec = std::from_chars(s.data(), s.data() + s.size(), f).ec;
            if (ec == std::errc()) v = f;
            // Out of range below the smallest float32: it rounds to zero.
            else if (ec == std::errc::result_out_of_range && std::fabs(v) < 1) v = std::copysign(0.0, v);
        }
        return dom_.number_float(v, s);
    }
    bool string(typename J::string_t& s) { return dom_.string(s); }
    bool binary(typename J::binary_t& b) { return dom_.binary(b); }
    bool start_object(size_t n) { return deeper() && dom_.start_object(n); }
    bool key(typename J::string_t& k) { return dom_.key(k); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(size_t n) { return deeper() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <typename Exception>
    bool parse_error(size_t, const std::string& token, const Exception& e) {
        err_ = Error::make(parseMessage(e.what(), token));
        return false;
    }

    Error err() const {
        if (err_) return err_;
        if (tooDeep_) return errorf("json: document nested deeper than {} levels", kMaxDepth);
        return {};
    }

private:
    bool deeper() {
        if (++depth_ <= kMaxDepth) return true;
        tooDeep_ = true;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<J> dom_;
    Floats floats_;
    size_t depth_ = 0;
    bool tooDeep_ = false;
    Error err_;
};

int8_t base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

Error illegalBase64(size_t at) { return errorf("illegal base64 data at input byte {}", at); }

}  // namespace

std::string readerText(std::string_view what) {
    // "[json.exception.parse_error.101] parse error at ...": the tag names the
    // library's exception, which says nothing to the user.
    constexpr std::string_view kTag = "[json.exception.";
    if (what.starts_with(kTag)) {
        if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

Json float32(float f) {
    // Stored as the float64 nearest to the float32's shortest text, whose own
    // shortest text is that same text.
    if (!std::isfinite(f)) return Json(static_cast<double>(f));
    std::string s = text::formatFloat32(f);
    double d = 0;
    std::from_chars(s.data(), s.data() + s.size(), d);
    return Json(d);
}

Error checkEncodable(const Json& j) {
    if (j.is_number_float()) {
        const double d = j.get<double>();
        if (!std::isfinite(d)) return errorf("json: unsupported value: {}", text::formatFloat64(d));
        return {};
    }
    if (j.is_structured())
        for (const auto& e : j)
            if (Error err = checkEncodable(e)) return err;
    return {};
}

std::string dump(const Json& j) {
    std::string out;
    dumpValue(out, j);
    return out;
}

void appendString(std::string& out, std::string_view s) { dumpString(out, s); }

void appendFloat32(std::string& out, float f) {
    // float32(f) holds the float64 whose shortest text is the float32's own.
    out += std::isfinite(f) ? text::formatFloat32(f) : std::string("null");
}

template <typename J>
Result<J> parse(std::string_view text, Floats floats) {
    J result;
    BoundedReader<J> reader(result, floats);
    bool ok = false;
    try {
        ok = J::sax_parse(text.begin(), text.end(), &reader);
    } catch (const std::exception& e) {  // the library's own checks while building
        return Error::make(readerText(e.what()));
    }
    if (Error e = reader.err()) return e;
    if (!ok) return Error::make("json: unreadable document");
    return result;
}

template Result<nlohmann::json> parse<nlohmann::json>(std::string_view, Floats);
template Result<nlohmann::ordered_json> parse<nlohmann::ordered_json>(std::string_view, Floats);

std::string excerpt(const Json& v, size_t limit) {
    limit = std::max<size_t>(limit, 4);
    std::string out;
    dumpValue(out, v, limit);
    if (out.size() <= limit) return out;
    return std::string(headOf(out, limit - 3)) + "...";
}

std::string base64(std::span<const uint8_t> b) {
    std::string out;
    out.reserve((b.size() + 2) / 3 * 4);
    // Whole groups of three bytes per call, so each call's output joins the last.
    constexpr size_t chunk = 3 * 4096;
    unsigned char buf[chunk / 3 * 4 + 1];
    for (size_t pos = 0; pos < b.size(); pos += chunk) {
        size_t n = std::min(chunk, b.size() - pos);
        int len = ossl::crypto().EVP_EncodeBlock(buf, b.data() + pos, static_cast<int>(n));
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    }
    return out;
}

Result<std::vector<uint8_t>> unbase64(std::string_view s) {
    // Check the text first: EVP_DecodeBlock tolerates blanks and does not report
    // where a fault lies. Positions in errors count bytes of the original text.
    std::string clean;
    clean.reserve(s.size());
    size_t pad = 0;
    size_t i = 0;
    auto skipBreaks = [&] {
        while (i < s.size() && (s[i] == '\r' || s[i] == '\n')) i++;
    };
    size_t quantumStart = 0;
    size_t j = 0;  // characters of the current group of four
    while (true) {
        skipBreaks();
        if (i == s.size()) {
            if (j != 0) return illegalBase64(quantumStart);
            break;
        }
        char c = s[i];
        if (j == 0) quantumStart = i;
        if (c == '=') {
            if (j < 2) return illegalBase64(i);
            i++;
            if (j == 2) {
                skipBreaks();
                if (i == s.size()) return illegalBase64(s.size());
                if (s[i] != '=') return illegalBase64(i - 1);
                i++;
                pad = 2;
                clean += "==";
            } else {
                pad = 1;
                clean += '=';
            }
            skipBreaks();
            if (i < s.size()) return illegalBase64(i);
            break;
        }
        if (base64Value(c) < 0) return illegalBase64(i);
        clean += c;
        i++;
        j = (j + 1) % 4;
    }
    if (clean.empty()) return std::vector<uint8_t>{};
    if (clean.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return illegalBase64(0);
    std::vector<uint8_t> out(clean.size() / 4 * 3 + 1);
    int n = ossl::crypto().EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                                           static_cast<int>(clean.size()));
    if (n < 0) return illegalBase64(0);
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

}  // namespace orva::json
