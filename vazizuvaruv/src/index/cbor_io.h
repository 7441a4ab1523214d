// A CBOR writer and pull reader over libcbor's streaming encode and decode
// calls, for the column-index sidecar and the read indexes' records.
//
// The writer emits definite lengths and shortest heads only. The reader
// treats its input as untrusted: every declared count is bounded by the bytes
// left, indefinite lengths are refused, and skipping a value is iterative, so
// no input can exhaust memory or the stack.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vazizuvaruv::cbor {

class Writer {
 public:
  void uint(std::uint64_t v);
  void integer(std::int64_t v);  // major type 0 or 1
  void text(std::string_view s);
  void array(std::size_t n);
  void map(std::size_t n);
  void boolean(bool b);
  // Half precision when the value survives the round trip exactly, else
  // single, else double.
  void float_shortest(double x);

  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  void put(const unsigned char* data, std::size_t n) { out_.insert(out_.end(), data, data + n); }
  std::vector<std::uint8_t> out_;
};

// One decoded item head (strings come whole).
struct Item {
  enum class Kind { Uint, NegInt, Bytes, Text, Array, Map, Tag, Float, Bool, Null, Undefined };
  Kind kind = Kind::Null;
  std::uint64_t number = 0;  // Uint value; NegInt n (the value is -1-n); Array/Map count; Tag
  double real = 0;           // Float
  bool truth = false;        // Bool
  std::string_view data;     // Bytes / Text, borrowed from the input
  int float_width = 0;       // 2, 4 or 8 for Float
};

class Reader {
 public:
  explicit Reader(std::string_view input) : input_(input) {}

  // The next item head; none on malformed, truncated or indefinite input, or
  // a count larger than the bytes left could hold.
  std::optional<Item> next();
  // The next item head with any tags in front of it skipped.
  std::optional<Item> next_untagged();
  // Skips one whole value (with its nested items). False on malformed input.
  bool skip();
  // Reads a signed 64-bit integer (major type 0 or 1, tags skipped).
  std::optional<std::int64_t> int64();
  // Reads a text string (tags skipped).
  std::optional<std::string_view> text();
  // Reads an unsigned integer (major type 0, tags skipped).
  std::optional<std::uint64_t> uint();
  // Reads an array of text strings (tags skipped).
  std::optional<std::vector<std::string>> text_array();
  // Reads a boolean (tags skipped).
  std::optional<bool> boolean();

  bool at_end() const { return pos_ >= input_.size(); }
  std::size_t remaining() const { return input_.size() - pos_; }

 private:
  std::string_view input_;
  std::size_t pos_ = 0;
};

// One key of a record map.
struct Field {
  std::string_view name;
  bool required = true;
};

// Reads a record map (tags before it skipped) whose known keys are `fields`:
// `read_field(i)` reads the value of fields[i]; other keys are skipped with
// their values. A known key given twice, a required key missing or a failed
// `read_field` fails the record.
bool read_record(Reader& r, std::span<const Field> fields, const std::function<bool(std::size_t)>& read_field);

}  // namespace vazizuvaruv::cbor
