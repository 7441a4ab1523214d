// The text keys of the hash indexes. They are a file format: the sidecar
// stores the column index's keys and other processes adopt them, and every
// writer and reader must produce exactly these texts.
//
// Index key tag: one kind letter, then the value's text; reals by their bit
// pattern, so 1 and 1.0 are different keys. Conflict key: the tags of a
// column list's values joined by one NUL byte, unescaped; it keeps 0.0 and
// -0.0, and each NaN payload, apart.
//
// Column key tag: the index key tag of the column index, where a real is
// keyed by its value as WHERE compares it: -0.0 as 0.0 and every NaN as the
// one NaN (index_real_bits), since they are equal there. A file written
// before this rule may hold the other spellings; its reader folds them in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "eval/eval.h"

namespace vazizuvaruv {

// Lowercase hexadecimal, two digits per byte.
std::string hex_lower(const ravezeveze::Bytes& bytes);

// "i<decimal>", "f<bits as unsigned decimal>", "t<text>", "b<hex>"; none for NULL.
std::optional<std::string> scalar_index_tag(const Value& value);

// The bits a real is keyed by in the column index: those of 0.0 for -0.0,
// of the quiet NaN 0x7ff8000000000000 for every NaN, else its own.
std::uint64_t index_real_bits(double d);
// scalar_index_tag with reals by index_real_bits.
std::optional<std::string> column_index_tag(const Value& value);
// Whether two values have the same column key tag (neither NULL).
bool same_column_key(const Value& a, const Value& b);
// The column key tag an index key tag read from a file stands for: an "f"
// tag by index_real_bits; none when it is already that.
std::optional<std::string> canonical_column_tag(std::string_view tag);

// The tags of the listed columns joined by NUL; none when the map is empty, a
// column is missing or NULL; the empty list gives the empty key.
std::optional<std::string> conflict_key_string(const std::vector<std::string>& columns,
                                               const std::unordered_map<std::string, Value>& values);
std::optional<std::string> row_conflict_key(const std::vector<std::string>& columns, const Row& row);

}  // namespace vazizuvaruv
