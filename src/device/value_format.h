// printf-like number texts for channel values and averages.
#pragma once

#include <string>
#include <string_view>

namespace orva::device {

// Formats `v` with a display format of a channel: "%0.<n>f", "%0.<n>e",
// "%0.<n>g" or "%g" (the shortest text that reads back as the same 32-bit float).
// An unknown format falls back to "%g".
std::string formatWithDisplayFormat(std::string_view fmt, float v);

// "%g" of a 32-bit float: the shortest digits, plain notation for decimal
// exponents -4 to 5, otherwise d.ddde±XX.
std::string formatShortestG(float v);

// printf's %.<prec><verb> for verb f, e or g, with NaN and infinities written
// "NaN", "+Inf" and "-Inf".
std::string formatPrec(char verb, int prec, double v);

}  // namespace orva::device
