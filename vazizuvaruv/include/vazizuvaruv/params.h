// What a caller binds to a statement: named parameters by name, and the
// packed rows of one executemany.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ravezeveze/codec.h"

namespace vazizuvaruv {
using ravezeveze::Value;
}  // namespace vazizuvaruv

namespace vazizuvaruv::conn {

using NamedParams = std::unordered_map<std::string, Value>;

// The parameter rows of one executemany, converted up front and held packed
// (a tag byte, then the number, or the length and bytes, of each value):
// a row costs its bytes, not a Value and a heap string per column. Rows go
// into blocks of about a megabyte, so growing never copies the whole.
class ParamRows {
 public:
  ParamRows() = default;
  ParamRows(const std::vector<std::vector<Value>>& rows) {  // NOLINT: implicit from a list of rows
    for (const auto& row : rows) add(row);
  }
  void add(const std::vector<Value>& row);
  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  // Row i as added. REQUIRES: i < size().
  void read(std::size_t i, std::vector<Value>& out) const;

 private:
  struct Start {
    std::uint32_t block;
    std::uint32_t offset;
  };
  std::vector<std::string> blocks_;
  std::vector<Start> starts_;
  std::string scratch_;
};

}  // namespace vazizuvaruv::conn
