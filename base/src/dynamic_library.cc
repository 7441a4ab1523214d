/*
 * Loads a shared library and keeps the first error from the load or a symbol lookup, so a caller
 * can look up several names and check once with done().
 */
#include "base/dynamic_library.h"

#include <dlfcn.h>

namespace base {

DynamicLibrary::DynamicLibrary(const char* soname, std::string_view what) : soname_(soname), what_(what) {
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    error_ = "cannot load " + what_ + " " + soname_ + ": " + (why != nullptr ? why : "unknown error");
  }
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* DynamicLibrary::symbol(const char* name) {
  if (handle_ == nullptr) return nullptr;
  void* found = ::dlsym(handle_, name);
  if (found == nullptr && error_.empty()) error_ = what_ + " " + soname_ + " lacks " + name;
  return found;
}

std::expected<void, std::string> DynamicLibrary::done() {
  if (!error_.empty()) return std::unexpected(error_);
  // With the handle cleared, the destructor skips dlclose and the looked-up pointers stay valid.
  handle_ = nullptr;  // kept loaded
  return {};
}

}  // namespace base
