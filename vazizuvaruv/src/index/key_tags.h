// The text keys of the hash indexes. They are a file format: the sidecar
// stores the column index's keys and other processes adopt them, and every
// writer and reader must produce exactly these texts.
//
// Index key tag: one kind letter, then the value's text; reals by their bit
// pattern, so 0.0 and -0.0, or 1 and 1.0, are different keys. Conflict key:
// the tags of a column list's values joined by one NUL byte, unescaped.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "eval/eval.h"

namespace vazizuvaruv {

// Lowercase hexadecimal, two digits per byte.
std::string hex_lower(const ravezeveze::Bytes& bytes);

// "i<decimal>", "f<bits as unsigned decimal>", "t<text>", "b<hex>"; none for NULL.
std::optional<std::string> scalar_index_tag(const Value& value);

// The tags of the listed columns joined by NUL; none when the map is empty, a
// column is missing or NULL; the empty list gives the empty key.
std::optional<std::string> conflict_key_string(const std::vector<std::string>& columns,
                                               const std::unordered_map<std::string, Value>& values);
std::optional<std::string> row_conflict_key(const std::vector<std::string>& columns, const Row& row);

}  // namespace vazizuvaruv
