// pyglue: the project's small toolkit over the raw CPython C API.
//
// Every component's Python layer (its `py` source) is written with these
// pieces and nothing else between it and Python.h:
//   Ref           an owning strong reference
//   AllowThreads  releases the interpreter lock for a scope
//   Signature     parses fastcall arguments (positional-or-keyword, defaults)
//   to_*          argument converters with "argument 'x': ..." TypeErrors
//   new_*         result builders (numbers, strings, nested lists)
//   value_or_raise  a core result's value, or its error as a Python exception
//   boundary      the one place C++ exceptions become Python exceptions
//   fastcall      a method-table entry for a function parsed by Signature
//   new_type      heap classes with no constructor and no subclassing
//   add_to_module adds a name to a module and to its __all__
// NumPy arguments and results: pyglue/numpy.h.
//
// Errors: code below the boundary throws. `PyErrorSet` means "a Python
// exception is already set, pass it on"; `raise(type, message)` sets one and
// throws that. Any other C++ exception reaching the boundary is an internal
// failure: it is reported on standard error and raised as
// `yqe_mcp_native_runtime.InternalFailure`, which derives from BaseException
// so that `except Exception` handlers do not swallow it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <initializer_list>
#include <new>
#include <ranges>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace pyglue {

// ---------------------------------------------------------------- references

// Owns one strong reference (or none). Move-only.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(obj_);
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(obj_); }

  PyObject* get() const { return obj_; }
  // Hands the reference to the caller (for returning to Python).
  PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : obj_(o) {}
  PyObject* obj_ = nullptr;
};

// ---------------------------------------------------------- interpreter lock

// Releases the interpreter lock for the life of the object.
// REQUIRES: the lock is held at construction; nothing inside the scope touches
// a Python object.
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `f` with the interpreter lock released and returns its result.
template <class F>
decltype(auto) without_gil(F&& f) {
  AllowThreads released;
  return std::forward<F>(f)();
}

// ------------------------------------------------------------------- errors

// Thrown when a Python exception is already set.
struct PyErrorSet {};

// Sets `type` with `message` and throws PyErrorSet.
[[noreturn]] void raise(PyObject* type, std::string_view message);

// Thrown by C++ code for a broken internal invariant; carries where it was
// detected so the report can name it.
class InternalError : public std::exception {
 public:
  explicit InternalError(std::string message,
                         std::source_location where = std::source_location::current())
      : message_(std::move(message)), where_(where) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::source_location& where() const { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// The internal-failure exception class, created once per process and kept
// in sys.modules as `yqe_mcp_native_runtime.InternalFailure`. Borrowed
// reference; null with a Python error set if it could not be created.
PyObject* internal_failure_type();

// Writes the one-line report of an internal failure to standard error and
// sets the internal-failure exception. Always returns nullptr.
PyObject* internal_failure(std::string_view message, const std::source_location& where);

// Converts the exception in flight (call only inside a catch block) into a
// Python exception: PyErrorSet passes through, std::bad_alloc becomes
// MemoryError, everything else is an internal failure.
void set_python_error_from_current_exception(const std::source_location& where);

// The exception boundary. Runs `f` and returns its PyObject* result; any
// exception becomes a Python exception and nullptr.
template <class F>
PyObject* boundary(F&& f, std::source_location where = std::source_location::current()) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    set_python_error_from_current_exception(where);
    return nullptr;
  }
}

// The same for slots that return int (0 success, -1 failure).
template <class F>
int boundary_int(F&& f, std::source_location where = std::source_location::current()) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    set_python_error_from_current_exception(where);
    return -1;
  }
}

// Looks up a class in an importable module, once per process, and keeps it.
// Used for classes that must be resolved at first use (the host service's
// exception classes). Borrowed reference; throws PyErrorSet on failure.
PyObject* cached_class(PyObject** cell, const char* module, const char* name);

// Returns a new reference to `module.name`, importing `module` now.
// Throws PyErrorSet on failure.
Ref import_attr(const char* module, const char* name);

// ---------------------------------------------------------- argument parsing

// A function's parameters, all positional-or-keyword. The first `required`
// are mandatory; the others may be left out (their slots stay null).
class Signature {
 public:
  Signature(const char* function, std::initializer_list<const char*> names, std::size_t required);

  // Fills `out` (size() entries, borrowed references) from fastcall arguments.
  // Throws PyErrorSet with a TypeError in CPython's own wording otherwise.
  void parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;

  std::size_t size() const { return names_.size(); }
  const char* name(std::size_t i) const { return names_[i]; }

 private:
  const char* function_;
  std::vector<const char*> names_;
  std::size_t required_;
};

// Converters. On failure each raises "argument '<name>': <message>" as a
// TypeError, or the conversion's own OverflowError, and throws PyErrorSet.
// Integers accept any object with __index__ (bool included), never a float.
std::int64_t to_i64(PyObject* o, const char* name);
std::uint64_t to_u64(PyObject* o, const char* name);
std::uint32_t to_u32(PyObject* o, const char* name);
double to_f64(PyObject* o, const char* name);
// Strictly a bool (an int is refused).
bool to_bool(PyObject* o, const char* name);
// A str (subclasses included), as UTF-8. The view lives as long as `o`.
std::string_view to_str(PyObject* o, const char* name);
// A bytes object (subclasses included; bytearray and memoryview refused).
std::string_view to_bytes(PyObject* o, const char* name);
// A sequence of integers; a str is refused rather than read as characters.
std::vector<std::int64_t> to_i64_list(PyObject* o, const char* name);
// A str path without NUL characters (ValueError for an embedded NUL).
std::string to_path(PyObject* o, const char* name);

// Raises TypeError "argument '<name>': <message>" and throws PyErrorSet.
[[noreturn]] void argument_error(const char* name, std::string_view message);

// Builders for results (throw PyErrorSet on failure).
Ref new_int(std::int64_t v);
Ref new_uint(std::uint64_t v);
Ref new_float(double v);
Ref new_bool(bool v);
Ref new_str(std::string_view utf8);
Ref new_bytes(std::string_view bytes);
Ref none();

// The tuple (a, b).
Ref new_pair(const Ref& a, const Ref& b);

// A list of `size` empty slots, each to be set once with PyList_SET_ITEM.
Ref new_list(std::size_t size);

// A list of `values`: integers become int, floating-point numbers float, and
// nested ranges nested lists.
template <std::ranges::sized_range R>
Ref new_list(const R& values);

namespace detail {
template <class T>
Ref new_item(const T& v) {
  static_assert(!std::is_same_v<T, bool>, "a list of flags is not a list of numbers");
  if constexpr (std::is_floating_point_v<T>) {
    return new_float(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return new_int(v);
  } else if constexpr (std::is_integral_v<T>) {
    return new_uint(v);
  } else {
    return new_list(v);
  }
}
}  // namespace detail

template <std::ranges::sized_range R>
Ref new_list(const R& values) {
  Ref list = new_list(static_cast<std::size_t>(std::ranges::size(values)));
  Py_ssize_t i = 0;
  for (const auto& v : values) PyList_SET_ITEM(list.get(), i++, detail::new_item(v).release());
  return list;
}

// ------------------------------------------------------------- core results

// A core's error has one shape (base/error.h): kind(), subcode(), message().
// value_or_raise gives a core result's value, or raises its error. `how`
// says how the error becomes a Python exception:
//   a class (PyObject*)                  raised with the error's text;
//   a function of the error's kind       returning the class to raise;
//   a function of the error (void)       that raises it itself and does not
//                                        return (a component's own raiser).
// The text is `text(error)`, where `text` may be a member function such as
// `&EmbedError::to_string`; left out, it is the error's message(), or the
// error itself for a core whose errors are message texts.
namespace detail {

template <class E>
std::string_view error_text(const E& e) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return e;
  } else {
    return e.message();
  }
}

template <class E, class How, class Text>
[[noreturn]] void raise_error(const E& e, How& how, Text& text) {
  if constexpr (std::is_convertible_v<How&, PyObject*>) {
    raise(how, std::invoke(text, e));
  } else if constexpr (std::is_invocable_v<How&, const E&>) {
    static_assert(std::is_void_v<std::invoke_result_t<How&, const E&>>, "a raiser sets the error and throws");
    std::invoke(how, e);
    throw InternalError("an error raiser returned");
  } else {
    raise(std::invoke(how, e.kind()), std::invoke(text, e));
  }
}

}  // namespace detail

template <class T, class E, class How, class Text>
T value_or_raise(std::expected<T, E>&& result, How&& how, Text&& text) {
  if (!result) detail::raise_error(result.error(), how, text);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <class T, class E, class How>
T value_or_raise(std::expected<T, E>&& result, How&& how) {
  return value_or_raise(std::move(result), std::forward<How>(how), &detail::error_text<E>);
}

// ------------------------------------------------------------ types, modules

// A function taking fastcall arguments and keyword names (parsed with Signature).
using FastFunction = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The method-table entry of such a function; `flags` may add METH_STATIC.
inline PyMethodDef fastcall(const char* name, FastFunction f, const char* doc, int flags = 0) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_FASTCALL | METH_KEYWORDS | flags,
          doc};
}

// tp_new for classes that Python code may not instantiate: raises
// TypeError "No constructor defined for <class name>".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Creates a heap type from `spec` once per process and keeps it in `*cell`.
// Its name field is the dotted name ("yqe_mcp_native.vec.ExactIndex").
// Borrowed reference; throws PyErrorSet on failure.
PyTypeObject* new_type(PyTypeObject** cell, PyType_Spec* spec);

// Adds `value` to `module` under `name` and appends `name` to the module's
// `__all__` list (created empty when missing). Steals nothing.
void add_to_module(PyObject* module, const char* name, PyObject* value);

// Adds one module-level function per definition, in order, through
// add_to_module. The definitions must live as long as the module (static).
void add_functions(PyObject* module, std::span<PyMethodDef> functions);

}  // namespace pyglue
