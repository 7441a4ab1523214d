/*
 * Bridges C++ and the CPython C API for extension functions: it parses call arguments, converts
 * them to C++ values, builds Python results and registers types and functions. Helpers report
 * failure by setting a Python error and throwing PyErrorSet, and
 * set_python_error_from_current_exception turns whatever escapes back into a pending Python error.
 * Broken invariants take a separate path, logged to stderr and raised as a BaseException subclass.
 * Owned references travel in Ref, while raw PyObject pointers coming out of the parser and the
 * caches are borrowed. Apart from the stderr logging, this code needs the interpreter lock.
 */
#include "pyglue/pyglue.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace pyglue {

// Sets the error first and throws second, since PyErrorSet itself carries no message. Invalid
// UTF-8 is replaced rather than refused, so a bad byte in a message cannot hide the error. If
// building the text fails, that failure is already pending and the throw still matches a set
// error.
[[noreturn]] void raise(PyObject* type, std::string_view message) {
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                             "replace"));
  if (text) PyErr_SetObject(type, text.get());
  throw PyErrorSet{};
}

// ------------------------------------------------------------ internal failure

namespace {

// Owned reference kept for the life of the process; null until the class has been both created and
// published.
PyObject* g_internal_failure = nullptr;

constexpr const char* kRuntimeModule = "yqe_mcp_native_runtime";

}  // namespace

// Returns a borrowed reference, or null with a Python error set. It does not throw, so
// internal_failure can call it while an exception is already being handled.
PyObject* internal_failure_type() {
  if (g_internal_failure) return g_internal_failure;
  Ref cls = Ref::steal(PyErr_NewExceptionWithDoc(
      "yqe_mcp_native_runtime.InternalFailure",
      "An unexpected failure inside yqe_mcp_native (a broken internal invariant).\n\n"
      "Derives from BaseException so that handlers for Exception do not catch it.",
      PyExc_BaseException, nullptr));
  if (!cls) return nullptr;
  // Give the class an importable home without adding anything to the
  // yqe_mcp_native module itself.
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  // Without a usable sys.modules dict the class is still created and cached, just not importable
  // by name.
  if (modules && PyDict_Check(modules)) {
    Ref mod = Ref::borrow(PyDict_GetItemString(modules, kRuntimeModule));
    // A runtime module that is already registered is reused, so its other attributes survive. A
    // new one is kept alive by sys.modules after the local Ref is gone.
    if (!mod) {
      mod = Ref::steal(PyModule_New(kRuntimeModule));
      if (!mod || PyDict_SetItemString(modules, kRuntimeModule, mod.get()) < 0) return nullptr;
      if (PyModule_AddStringConstant(mod.get(), "__doc__",
                                     "Runtime support classes of yqe_mcp_native.") < 0)
        return nullptr;
    }
    if (PyObject_SetAttrString(mod.get(), "InternalFailure", cls.get()) < 0) return nullptr;
  }
  // Cached only after every step has succeeded; an earlier failure leaves the cell null and the
  // next call starts again.
  g_internal_failure = cls.release();
  return g_internal_failure;
}

// Writes to stderr before touching Python, so the diagnosis is kept even if creating the class or
// the text fails. The result is null on every path, which lets a caller return it directly as its
// own failure value.
PyObject* internal_failure(std::string_view message, const std::source_location& where) {
  char thread_name[32] = "?";
  pthread_getname_np(pthread_self(), thread_name, sizeof thread_name);
  long tid = static_cast<long>(syscall(SYS_gettid));
  // The message is a string_view and need not end in a null byte, hence the explicit length in the
  // format.
  std::fprintf(stderr, "yqe_mcp_native: internal failure in thread '%s' (%ld) at %s:%u: %.*s\n",
               thread_name, tid, where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  PyObject* cls = internal_failure_type();
  if (!cls) return nullptr;  // the error from creating the class stays set
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                             "replace"));
  if (text) PyErr_SetObject(cls, text.get());
  return nullptr;
}

// Must be called from inside a catch handler: the bare rethrow below ends the process when no
// exception is active. The handler order matters, because std::bad_alloc derives from
// std::exception and would otherwise be reported as an internal failure instead of MemoryError.
void set_python_error_from_current_exception(const std::source_location& where) {
  try {
    throw;
  } catch (const PyErrorSet&) {
    // Returning null to CPython with no error set is itself an error, so a PyErrorSet thrown
    // without one is reported as a broken invariant.
    if (!PyErr_Occurred()) internal_failure("an error was signalled without a Python exception", where);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const InternalError& e) {
    // An InternalError brings its own source location; the other cases can only report the one
    // passed in.
    internal_failure(e.what(), e.where());
  } catch (const std::exception& e) {
    internal_failure(e.what(), where);
  } catch (...) {
    internal_failure("unknown C++ exception", where);
  }
}

// The cell owns the reference and callers get a borrowed one. If the import throws, the cell stays
// null and a later call tries again.
PyObject* cached_class(PyObject** cell, const char* module, const char* name) {
  if (*cell) return *cell;
  Ref cls = import_attr(module, name);
  *cell = cls.release();
  return *cell;
}

Ref import_attr(const char* module, const char* name) {
  Ref mod = Ref::steal(PyImport_ImportModule(module));
  if (!mod) throw PyErrorSet{};
  Ref attr = Ref::steal(PyObject_GetAttrString(mod.get(), name));
  if (!attr) throw PyErrorSet{};
  return attr;
}

// ------------------------------------------------------------ argument parsing

Signature::Signature(const char* function, std::initializer_list<const char*> names,
                     std::size_t required)
    : function_(function), names_(names), required_(required) {}

// Fills out with one borrowed reference per name, null for an optional argument that was not
// given. The args array holds the positional values followed by the keyword values in kwnames
// order. For names a, b, c and the call f(1, c=3), nargs is 1 and kwnames is ("c",), so out[0] is
// 1, out[1] stays null and out[2] takes args[1 + 0].
void Signature::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      PyObject** out) const {
  const std::size_t n = names_.size();
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
  // Checked before copying, since out has room for only n entries.
  if (static_cast<std::size_t>(nargs) > n) {
    PyErr_Format(PyExc_TypeError, "%s() takes %s %zu positional argument%s (%zd given)", function_,
                 n == required_ ? "exactly" : "at most", n, n == 1 ? "" : "s", nargs);
    throw PyErrorSet{};
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const char* key_utf8 = PyUnicode_AsUTF8(key);
    if (!key_utf8) throw PyErrorSet{};
    // n is not a valid slot, so it serves as the mark for a keyword that matched no name.
    std::size_t slot = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::strcmp(names_[i], key_utf8) == 0) {
        slot = i;
        break;
      }
    }
    if (slot == n) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", function_, key_utf8);
      throw PyErrorSet{};
    }
    // Catches a keyword that repeats a positional argument, as in f(1, a=2).
    if (out[slot]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function_, key_utf8);
      throw PyErrorSet{};
    }
    out[slot] = args[nargs + k];
  }
  // Required arguments are the first required_ names, so optional ones have to come last in the
  // list.
  for (std::size_t i = 0; i < required_; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function_,
                   names_[i], i + 1);
      throw PyErrorSet{};
    }
  }
}

[[noreturn]] void argument_error(const char* name, std::string_view message) {
  std::string text = "argument '";
  text += name;
  text += "': ";
  text += message;
  raise(PyExc_TypeError, text);
}

namespace {

// Re-raises a pending TypeError as "argument '<name>': <its message>";
// other pending errors (OverflowError, MemoryError...) pass unchanged.
[[noreturn]] void rethrow_conversion_error(const char* name) {
  // Subclasses of TypeError match too and come out as plain TypeError.
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // Fetching clears the pending error, which must happen before str() runs. Normalizing then
    // makes the value a real exception instance whose str() is the message.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_tb = Ref::steal(traceback);
    Ref message = Ref::steal(PyObject_Str(owned_value.get()));
    if (!message) throw PyErrorSet{};
    const char* utf8 = PyUnicode_AsUTF8(message.get());
    if (!utf8) throw PyErrorSet{};
    argument_error(name, utf8);
  }
  throw PyErrorSet{};
}

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// Takes ints and objects with __index__. True therefore passes as 1, while 1.0 and "1" are refused
// with a TypeError naming the argument.
Ref as_index(PyObject* o, const char* name) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) rethrow_conversion_error(name);
  return index;
}

}  // namespace

std::int64_t to_i64(PyObject* o, const char* name) {
  Ref index = as_index(o, name);
  long long v = PyLong_AsLongLong(index.get());
  // -1 is both a legal value and the error mark, so the pending error decides. A value outside 64
  // bits keeps its OverflowError unchanged.
  if (v == -1 && PyErr_Occurred()) rethrow_conversion_error(name);
  return v;
}

// Negative numbers raise OverflowError instead of wrapping around.
std::uint64_t to_u64(PyObject* o, const char* name) {
  Ref index = as_index(o, name);
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_conversion_error(name);
  return v;
}

std::uint32_t to_u32(PyObject* o, const char* name) {
  std::uint64_t v = to_u64(o, name);
  // 4294967295 passes and 4294967296 raises; negatives have already failed in to_u64.
  if (v > UINT32_MAX) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<std::uint32_t>(v);
}

// Exact floats take the short road. Others go through __float__ or __index__, so the int 3 becomes
// 3.0.
double to_f64(PyObject* o, const char* name) {
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) rethrow_conversion_error(name);
  return v;
}

// Strict on purpose of type: 1, 0 and None are refused, not judged by truth value.
bool to_bool(PyObject* o, const char* name) {
  if (!PyBool_Check(o)) argument_error(name, "'" + type_name(o) + "' object cannot be converted to 'bool'");
  return o == Py_True;
}

// The view points into UTF-8 storage held by the str object, so it is valid only while that object
// lives. Null bytes are kept, and a lone surrogate raises UnicodeEncodeError.
std::string_view to_str(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) argument_error(name, "'" + type_name(o) + "' object cannot be converted to 'str'");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
  if (!utf8) throw PyErrorSet{};
  return {utf8, static_cast<std::size_t>(size)};
}

// The view lies in the bytes object's own buffer and must not outlive it; a bytearray is refused.
std::string_view to_bytes(PyObject* o, const char* name) {
  if (!PyBytes_Check(o)) argument_error(name, "'" + type_name(o) + "' object cannot be converted to 'bytes'");
  return {PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
}

std::vector<std::int64_t> to_i64_list(PyObject* o, const char* name) {
  // A str is itself a sequence, so without this check an empty one would pass as an empty list.
  if (PyUnicode_Check(o)) argument_error(name, "cannot read a 'str' as a sequence of integers");
  Ref seq = Ref::steal(PySequence_Fast(o, "expected a sequence of integers"));
  if (!seq) rethrow_conversion_error(name);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(n));
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_i64(items[i], name));
  return out;
}

std::string to_path(PyObject* o, const char* name) {
  std::string_view s = to_str(o, name);
  // C file calls stop at the first null byte, so "a\0b" would silently name "a". The returned
  // string is a copy that does not depend on the Python object.
  if (s.find('\0') != std::string_view::npos) raise(PyExc_ValueError, "embedded null byte");
  return std::string(s);
}

Ref new_int(std::int64_t v) {
  Ref r = Ref::steal(PyLong_FromLongLong(v));
  if (!r) throw PyErrorSet{};
  return r;
}
Ref new_uint(std::uint64_t v) {
  Ref r = Ref::steal(PyLong_FromUnsignedLongLong(v));
  if (!r) throw PyErrorSet{};
  return r;
}
Ref new_float(double v) {
  Ref r = Ref::steal(PyFloat_FromDouble(v));
  if (!r) throw PyErrorSet{};
  return r;
}
Ref new_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
// Decodes strictly, unlike raise: invalid UTF-8 gives UnicodeDecodeError.
Ref new_str(std::string_view utf8) {
  Ref r = Ref::steal(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
  if (!r) throw PyErrorSet{};
  return r;
}
Ref new_bytes(std::string_view bytes) {
  Ref r = Ref::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
  if (!r) throw PyErrorSet{};
  return r;
}
Ref none() { return Ref::borrow(Py_None); }

// The tuple takes its own references, so both arguments still belong to the caller.
Ref new_pair(const Ref& a, const Ref& b) {
  Ref pair = Ref::steal(PyTuple_Pack(2, a.get(), b.get()));
  if (!pair) throw PyErrorSet{};
  return pair;
}

// The slots start out null; fill each of them before any Python code can see the list.
Ref new_list(std::size_t size) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(size)));
  if (!list) throw PyErrorSet{};
  return list;
}

// ------------------------------------------------------------ types, modules

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  const char* full = type->tp_name;
  // Drops the module prefix: "_pyglue_testmod.Sealed" is reported as "Sealed".
  const char* dot = std::strrchr(full, '.');
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", dot ? dot + 1 : full);
  return nullptr;
}

// Creates the type once per cell. The cell keeps the owned reference, and repeated calls return
// the same type object.
PyTypeObject* new_type(PyTypeObject** cell, PyType_Spec* spec) {
  if (*cell) return *cell;
  PyObject* type = PyType_FromSpec(spec);
  if (!type) throw PyErrorSet{};
  *cell = reinterpret_cast<PyTypeObject*>(type);
  return *cell;
}

// Sets the attribute and lists the name in __all__, creating that list on first use. The caller
// keeps its own reference to value, and a name added twice is listed twice.
void add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  if (!dict) throw PyErrorSet{};
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  Ref fresh;
  if (!all) {
    fresh = Ref::steal(PyList_New(0));
    if (!fresh || PyDict_SetItemString(dict, "__all__", fresh.get()) < 0) throw PyErrorSet{};
    all = fresh.get();
  }
  Ref key = new_str(name);
  if (PyList_Append(all, key.get()) < 0) throw PyErrorSet{};
  if (PyObject_SetAttrString(module, name, value) < 0) throw PyErrorSet{};
}

// Function objects point to their PyMethodDef instead of copying it, so the array must live as
// long as they do. The span must hold real functions only, without the null entry that ends a
// method table.
void add_functions(PyObject* module, std::span<PyMethodDef> functions) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) throw PyErrorSet{};
  for (PyMethodDef& def : functions) {
    Ref function = Ref::steal(PyCFunction_NewEx(&def, module, module_name.get()));
    if (!function) throw PyErrorSet{};
    add_to_module(module, def.ml_name, function.get());
  }
}

}  // namespace pyglue
