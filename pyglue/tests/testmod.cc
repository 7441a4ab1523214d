// A test-only extension module that drives the toolkit from Python, so the
// argument parser, converters, builders and exception boundary are checked
// directly.
#include "pyglue/numpy.h"

#include "base/error.h"

#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using pyglue::Ref;

// convert(kind, value): converts `value` with the converter named by `kind`
// and returns the converted value.
PyObject* convert(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyglue::boundary([&] {
    // Built on the first call and shared by later ones; parse is const and keeps its results in
    // the caller's array.
    static const pyglue::Signature sig("convert", {"kind", "value"}, 2);
    PyObject* a[2];
    sig.parse(args, nargs, kwnames, a);
    std::string_view kind = pyglue::to_str(a[0], "kind");
    PyObject* v = a[1];
    // Each branch goes to C++ and back, so a test sees both the accepted range and the value that
    // survives. For "u32", 4294967295 returns unchanged and 4294967296 raises OverflowError.
    if (kind == "i64") return pyglue::new_int(pyglue::to_i64(v, "value")).release();
    if (kind == "u64") return pyglue::new_uint(pyglue::to_u64(v, "value")).release();
    if (kind == "u32") return pyglue::new_uint(pyglue::to_u32(v, "value")).release();
    if (kind == "f64") return pyglue::new_float(pyglue::to_f64(v, "value")).release();
    if (kind == "bool") return pyglue::new_bool(pyglue::to_bool(v, "value")).release();
    if (kind == "str") return pyglue::new_str(pyglue::to_str(v, "value")).release();
    if (kind == "bytes") return pyglue::new_bytes(pyglue::to_bytes(v, "value")).release();
    if (kind == "path") return pyglue::new_str(pyglue::to_path(v, "value")).release();
    if (kind == "i64_list") {
      auto list = pyglue::to_i64_list(v, "value");
      Ref out = Ref::steal(PyList_New(0));
      for (auto x : list) PyList_Append(out.get(), pyglue::new_int(x).get());
      return out.release();
    }
    // Needs no return after it, because raise never returns.
    pyglue::raise(PyExc_ValueError, "unknown kind");
  });
}

// signature(a, b=None, c=None): returns the tuple of what was bound.
PyObject* signature(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyglue::boundary([&] {
    // Only a is required, so signature() fails, while signature(1, c=3) gives (1, None, 3).
    static const pyglue::Signature sig("signature", {"a", "b", "c"}, 1);
    PyObject* a[3];
    sig.parse(args, nargs, kwnames, a);
    // Turns the parser's null for an absent argument into None, since the "O" format below needs
    // real objects. All three stay borrowed; the tuple takes its own references.
    for (PyObject*& p : a)
      if (!p) p = Py_None;
    return Py_BuildValue("(OOO)", a[0], a[1], a[2]);
  });
}

// fail(kind): raises through the boundary.
PyObject* fail(PyObject*, PyObject* arg) {
  // The return type is spelled out because the body only throws, and deduction would give void.
  return pyglue::boundary([&]() -> PyObject* {
    std::string_view kind = pyglue::to_str(arg, "kind");
    // The three throws match different handlers in set_python_error_from_current_exception:
    // std::exception, InternalError with its own location, and std::bad_alloc, which becomes
    // MemoryError. Any other text becomes the message of a KeyError.
    if (kind == "std") throw std::runtime_error("broken invariant");
    if (kind == "internal") throw pyglue::InternalError("checked invariant");
    if (kind == "alloc") throw std::bad_alloc();
    pyglue::raise(PyExc_KeyError, kind);
  });
}

// released(): runs with the interpreter lock released and reports it.
PyObject* released(PyObject*, PyObject*) {
  return pyglue::boundary([] {
    // Only a plain bool leaves the unlocked section. The Python object is made afterwards, since
    // handling references needs the lock; False is the result when the lock was really released.
    bool held = pyglue::without_gil([] { return PyGILState_Check() != 0; });
    return pyglue::new_bool(held).release();
  });
}

// array(kind, value): "float32" checks `value` as a C-contiguous native
// float32 array argument; "int64" tells whether it holds native int64.
PyObject* array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig("array", {"kind", "value"}, 2);
    PyObject* a[2];
    sig.parse(args, nargs, kwnames, a);
    std::string_view kind = pyglue::to_str(a[0], "kind");
    PyArrayObject* value = pyglue::to_ndarray(a[1], "value", "a numpy.ndarray");
    // This kind answers with a bool, where the path below reports a mismatch by raising.
    if (kind == "int64") return pyglue::new_bool(pyglue::has_native_dtype(value, NPY_INT64)).release();
    // Any kind other than "int64" comes here. The dtype is checked before the layout, so an array
    // wrong in both ways is reported for its dtype.
    pyglue::require_native_dtype(value, NPY_FLOAT32, "value", "a float32 array");
    pyglue::require_c_contiguous(value);
    return pyglue::none().release();
  });
}

// built(kind): a result made by the builders.
PyObject* built(PyObject*, PyObject* arg) {
  return pyglue::boundary([&] {
    std::string_view kind = pyglue::to_str(arg, "kind");
    if (kind == "arrays") {
      // Pairs a 1 by 3 int64 array with an empty float64 array of shape (0,), covering two
      // dimensions and the case without elements.
      const std::vector<std::int64_t> row = {-1, 2, 3};
      return pyglue::new_pair(pyglue::new_array(row, {1, row.size()}),
                              pyglue::new_array(std::vector<double>{}, {0}))
          .release();
    }
    if (kind == "lists") {
      // Gives ([[-1, 2], []], [18446744073709551615]). The inner empty list checks nesting without
      // elements, and the largest uint64 would show up as -1 if it passed through a signed type.
      const std::vector<std::vector<std::int64_t>> nested = {{-1, 2}, {}};
      return pyglue::new_pair(pyglue::new_list(nested),
                              pyglue::new_list(std::vector<std::uint64_t>{UINT64_MAX}))
          .release();
    }
    // Any other kind ends here. 0.1f is not exactly 0.1 and widens to about 0.10000000149, while
    // -2.5 is exact.
    return pyglue::new_list(std::vector<float>{0.1f, -2.5f}).release();
  });
}

// An error type that is neither a string nor a base::Error, so its text has to be reached through
// a member pointer.
struct CoreError {
  std::string message() const { return "the core's message"; }
};

enum class ShapeKind { BadArgument, Broken };
using ShapedError = base::Error<ShapeKind>;

// Passed to value_or_raise as a function, so the Python class depends on the error's kind instead
// of being fixed at the call.
PyObject* class_of(ShapeKind kind) { return kind == ShapeKind::BadArgument ? PyExc_ValueError : PyExc_RuntimeError; }

// A component's own raiser: picks its class from the subcode.
[[noreturn]] void raise_shaped(const ShapedError& e) {
  // Subcode 1 gives KeyError and any other gives LookupError. The joined text is a temporary,
  // which is fine because raise copies it into a Python string before throwing.
  pyglue::raise(e.subcode() == 1 ? PyExc_KeyError : PyExc_LookupError, "raised: " + e.message());
}

// result(kind): value_or_raise over a core result.
PyObject* result(PyObject*, PyObject* arg) {
  return pyglue::boundary([&] {
    std::string_view kind = pyglue::to_str(arg, "kind");
    if (kind == "value") {
      // The success case: the expected holds 7, so the exception class goes unused.
      const int v = pyglue::value_or_raise(std::expected<int, std::string>(7), PyExc_ValueError);
      return pyglue::new_int(v).release();
    }
    if (kind == "text") {
      // The error is a plain string, which can serve as the message without any accessor.
      pyglue::value_or_raise(std::expected<void, std::string>(std::unexpected("no such label")), PyExc_ValueError);
    }
    using Shaped = std::expected<void, ShapedError>;
    if (kind == "bad argument" || kind == "broken") {
      // The kind text doubles as the error message: "broken" maps to RuntimeError and "bad
      // argument" to ValueError through class_of.
      const ShapeKind k = kind == "broken" ? ShapeKind::Broken : ShapeKind::BadArgument;
      pyglue::value_or_raise(Shaped(std::unexpected(ShapedError(k, std::string(kind)))), class_of);
    }
    if (kind == "raiser") {
      // Passes a function that raises by itself in place of a class. The trailing 1 is the
      // subcode, so raise_shaped picks KeyError with "raised: by subcode".
      pyglue::value_or_raise(Shaped(std::unexpected(ShapedError(ShapeKind::Broken, "by subcode", 1))), raise_shaped);
    }
    // Any remaining kind lands here, including unknown ones, and raises RuntimeError with the text
    // from CoreError::message.
    pyglue::value_or_raise(std::expected<void, CoreError>(std::unexpected(CoreError{})), PyExc_RuntimeError,
                           &CoreError::message);
    return pyglue::none().release();
  });
}

// Replacing tp_new makes Sealed() raise TypeError instead of inheriting object's constructor.
PyType_Slot g_sealed_slots[] = {{Py_tp_new, reinterpret_cast<void*>(pyglue::no_constructor)},
                                {0, nullptr}};
// Instances have no fields beyond the object header. Without the base type flag, Python code
// cannot subclass it either.
PyType_Spec g_sealed_spec = {"_pyglue_testmod.Sealed", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT,
                             g_sealed_slots};
// Null until the first import; new_type then stores the type here and a repeated initialization
// reuses it.
PyTypeObject* g_sealed = nullptr;

// CPython reads the "name(args)\n--\n\n" prefix of a docstring as the function's text signature.
// METH_O functions receive their single argument directly and skip Signature, and the null entry
// ends the table.
PyMethodDef g_methods[] = {
    pyglue::fastcall("convert", convert, "convert(kind, value)\n--\n\n"),
    pyglue::fastcall("signature", signature, "signature(a, b=None, c=None)\n--\n\n"),
    pyglue::fastcall("array", array, "array(kind, value)\n--\n\n"),
    {"fail", fail, METH_O, "fail(kind)\n--\n\n"},
    {"released", released, METH_NOARGS, "released()\n--\n\n"},
    {"built", built, METH_O, "built(kind)\n--\n\n"},
    {"result", result, METH_O, "result(kind)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_pyglue_testmod", "", 0, g_methods,
                     nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__pyglue_testmod(void) {
  return pyglue::boundary([] {
    // Creates the class during import, so a failure surfaces here and tests can import it from
    // yqe_mcp_native_runtime before anything has failed.
    if (!pyglue::internal_failure_type()) throw pyglue::PyErrorSet{};
    // Done before the module exists, so no array function can be called without numpy ready.
    pyglue::ensure_numpy();
    Ref m = Ref::steal(PyModule_Create(&g_def));
    if (!m) throw pyglue::PyErrorSet{};
    pyglue::new_type(&g_sealed, &g_sealed_spec);
    // Creates __all__ holding only "Sealed", because the functions in g_methods are added by
    // PyModule_Create without going through add_to_module. If this throws, m releases the
    // half-built module.
    pyglue::add_to_module(m.get(), "Sealed", reinterpret_cast<PyObject*>(g_sealed));
    return m.release();
  });
}
