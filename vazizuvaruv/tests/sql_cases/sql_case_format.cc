/*
 * Turns the written values of case files into Value objects, with small string helpers beside
 * them. A list goes through split_values, which only cuts and trims, then item by item through
 * parse_item, which undoes doubled quotes and leaves unquoted items to parse_value. No state is
 * kept between calls.
 */
#include "sql_case_format.h"

#include <cstdlib>
#include <sstream>

#include "catalog.h"

namespace vazizuvaruv::sql_cases {

Value parse_value(const std::string& s) {
  if (s == "NULL") return Value::null();
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') return Value::text(s.substr(1, s.size() - 2));
  if (s.size() >= 3 && s[0] == 'x' && s[1] == '\'') {
    // Leaves out the x and both quotes: x'0a' has five characters, so two are taken from offset 2,
    // giving 0a.
    return Value::blob(*catalog::decode_hex(s.substr(2, s.size() - 3)));
  }
  if (s.back() == 'r') return Value::real(std::strtod(s.substr(0, s.size() - 1).c_str(), nullptr));
  return Value::integer(std::stoll(s));
}

std::vector<std::string> split_values(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  auto flush = [&] {
    const auto b = cur.find_first_not_of(' ');
    const auto e = cur.find_last_not_of(' ');
    out.push_back(b == std::string::npos ? std::string() : cur.substr(b, e - b + 1));
    cur.clear();
  };
  for (char c : s) {
    // A doubled quote flips the flag twice, so the comma in 'it''s, ok' still counts as quoted.
    if (c == '\'') quoted = !quoted;
    if (c == ',' && !quoted) {
      flush();
    } else {
      cur += c;
    }
  }
  // Empty input gives an empty list, but "1," gives two items, the second empty.
  if (!cur.empty() || !out.empty()) flush();
  return out;
}

Value parse_item(const std::string& item) {
  if (item.size() >= 2 && item.front() == '\'' && item.back() == '\'') {
    std::string t;
    for (std::size_t i = 1; i + 1 < item.size(); ++i) {
      t += item[i];
      if (item[i] == '\'' && item[i + 1] == '\'') ++i;
    }
    return Value::text(t);
  }
  return parse_value(item);
}

std::vector<Value> parse_values(const std::string& s) {
  std::vector<Value> out;
  for (const std::string& item : split_values(s)) out.push_back(parse_item(item));
  return out;
}

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement containing from is not replaced
  // again. An empty from would match forever.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace vazizuvaruv::sql_cases
