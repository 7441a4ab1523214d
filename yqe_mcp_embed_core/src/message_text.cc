/*
 * Formats a double for messages by taking the shortest scientific digits from to_chars and moving
 * the decimal point itself.
 */
#include "message_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace yqe_mcp_embed_core {

std::string debug_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Zero leaves here with its sign, because the v < 0 test below is false for -0.0.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // d[.ddd]e±XX, shortest digits that read back
  std::size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = std::stoi(sci.substr(e + 1));
  std::string out = v < 0 ? "-" : "";
  double a = std::fabs(v);
  if (a < 1e-4 || a >= 1e16) return out + mantissa + "e" + std::to_string(exponent);
  std::string digits = mantissa;
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // 1234.5 has digits 12345 and point 4, giving "1234.5"; 0.00123 has point -2, giving "0.00123";
  // 1000 has the single digit 1 and point 4, giving "1000.0".
  long point = exponent + 1;  // digits before the decimal point
  if (point <= 0) return out + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  auto p = static_cast<std::size_t>(point);
  if (p >= digits.size()) return out + digits + std::string(p - digits.size(), '0') + ".0";
  return out + digits.substr(0, p) + "." + digits.substr(p);
}

}  // namespace yqe_mcp_embed_core
