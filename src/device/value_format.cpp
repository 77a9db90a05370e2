// printf-like number texts for channel values and averages.
#include "device/value_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orva::device {

namespace {

// Turns numbers into text by two routes: a fixed precision goes through snprintf, and the shortest
// form is rebuilt from the digits of std::to_chars. The display-format parser picks between them
// and takes the shortest form for whatever it does not recognise. Both routes send NaN and
// infinities here first, so the digit handling sees finite values only.
std::string nonFinite(double v) {
    if (std::isnan(v)) return "NaN";
    return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

std::string formatPrec(char verb, int prec, double v) {
    if (!std::isfinite(v)) return nonFinite(v);
    char def[16];
    // Builds the format at run time: prec 2 and verb 'f' give "%.2f".
    std::snprintf(def, sizeof def, "%%.%d%c", prec, verb);
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, def, v);
    if (n < 0) return {};
    // snprintf returns the length the full text would have, which can exceed the buffer, so the
    // copy is cut at 511 characters.
    return std::string(buf, static_cast<size_t>(std::min(n, static_cast<int>(sizeof buf) - 1)));
}

std::string formatShortestG(float v) {
    if (!std::isfinite(v)) return nonFinite(v);
    // Shortest round-trip digits in scientific form, e.g. "1.234567e+06".
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    size_t e = sci.find('e');
    int exp = std::atoi(sci.c_str() + e + 1);
    std::string mant = sci.substr(0, e);
    std::string sign;
    if (!mant.empty() && mant[0] == '-') {
        sign = "-";
        mant.erase(0, 1);
    }
    std::string digits;
    for (char ch : mant)
        if (ch != '.') digits.push_back(ch);
    // 1234567 has exponent 6 and stays scientific, "1.234567e+06"; the exponent is padded to two
    // digits.
    if (exp < -4 || exp >= 6) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        int a = std::abs(exp);
        out += exp < 0 ? "e-" : "e+";
        if (a < 10) out += "0";
        out += std::to_string(a);
        return out;
    }
    std::string out;
    if (exp < 0) {
        // 0.00123 has digits "123" and exponent -3, so two zeros go after the point.
        out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else {
        // Digits before the point: 1500 has digits "15" and exponent 3, so intLen is 4 and two
        // zeros are appended; 12.5 has "125" and intLen 2, so the point goes after "12".
        auto intLen = static_cast<size_t>(exp) + 1;
        if (digits.size() <= intLen) {
            out = digits + std::string(intLen - digits.size(), '0');
        } else {
            out = digits.substr(0, intLen) + "." + digits.substr(intLen);
        }
    }
    return sign + out;
}

std::string formatWithDisplayFormat(std::string_view fmt, float v) {
    // "%0.<digits><verb>"
    if (fmt.size() >= 5 && fmt.substr(0, 3) == "%0.") {
        char verb = fmt.back();
        // The text between "%0." and the verb. It must be a number to its last character, so
        // "%0.3f" gives 3 while "%0.3xf" falls through to the shortest form.
        std::string_view num = fmt.substr(3, fmt.size() - 4);
        int prec = 0;
        auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), prec);
        if (ec == std::errc{} && p == num.data() + num.size() && prec >= 0 && prec <= 64 &&
            (verb == 'f' || verb == 'e' || verb == 'g'))
            return formatPrec(verb, prec, static_cast<double>(v));
    }
    return formatShortestG(v);
}

}  // namespace orva::device
