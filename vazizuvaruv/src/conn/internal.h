// Shared by the connection's source files only (and its tests, through conn/parts.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vazizuvaruv::conn {

// PRAGMA query_only's and the raw adapter's reading of a value.
inline bool pragma_flag(std::string_view rhs) { return rhs == "1" || rhs == "TRUE" || rhs == "ON"; }

// `upper` (an ASCII-uppercased, trimmed text) begins with INSERT, UPDATE,
// DELETE, CREATE, ALTER or DROP followed by one space, or is exactly INSERT,
// UPDATE or DELETE. Only the cheap first look: the dispatcher checks the
// parsed statement again.
bool is_write_sql(std::string_view upper);
// The trimmed `text` with the white space after its first word PRAGMA made
// one space, so that the name is found however the two were spaced; none
// when the text does not begin with PRAGMA and white space.
std::optional<std::string> pragma_one_space(std::string_view text);
// The value after the first "=", trimmed, trailing ";" removed; "" without "=".
std::string pragma_rhs(std::string_view text);
// The text between the first "(" and the last ")", trimmed, with quotes and
// brackets stripped from both ends; "" when there are no such parentheses.
std::string pragma_paren_arg(std::string_view text);

}  // namespace vazizuvaruv::conn
