// A system library loaded on first use instead of linked, so that a process
// that never needs it maps neither it nor its dependencies. A library whose
// symbols all resolved stays loaded for good: such libraries keep
// process-wide state.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace base {

class DynamicLibrary {
 public:
  // Loads `soname`; `what` names the library in messages ("the HTTP library").
  DynamicLibrary(const char* soname, std::string_view what);
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  // Unloads a library that done() did not accept.
  ~DynamicLibrary();

  // Points `fn` at the library's symbol `name` (null when missing).
  template <class Fn>
  void resolve(Fn*& fn, const char* name) {
    fn = reinterpret_cast<Fn*>(symbol(name));
  }
  // Whether the library loaded and had every symbol asked for; else the
  // first failure's text.
  std::expected<void, std::string> done();

 private:
  void* symbol(const char* name);

  void* handle_ = nullptr;
  std::string soname_;
  std::string what_;
  std::string error_;
};

}  // namespace base
