// Helpers of the B-tree and facade tests: a writer store over a fresh file in
// a scratch directory, a scoped environment variable, patterned values.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

#include "pager.h"
#include "ravezeveze/store.h"
#include "store_access.h"
#include "test_util.h"

namespace ravezeveze::test {

// Sets (or unsets, with nullopt) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open() {
    auto pager = Pager::open(db_path());
    ASSERT_TRUE(pager) << pager.error().message();
    store_ = StoreAccess::from_pager(std::move(*pager));
  }
  void reopen() {
    store_.reset();
    open();
  }
  std::string db_path() const { return dir_.file("db"); }
  Store& store() { return *store_; }
  Pager& pager() { return StoreAccess::pager(*store_); }

  TempDir dir_;
  std::unique_ptr<Store> store_;
};

inline ravezeveze::Bytes bytes_of(std::size_t n, std::uint8_t seed = 1) {
  ravezeveze::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
  return b;
}

}  // namespace ravezeveze::test
