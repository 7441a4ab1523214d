// Engine errors as Python exceptions.
//
// The classes come from the host service's module yqe_mcp.errors. They are
// looked up anew at every engine error, so a host that replaces the module
// after import is honoured; when the module or class cannot be used the
// error is still raised, as RuntimeError carrying the engine's text.
// SnapshotFenceError derives from the host's OperationalError as it was at
// registration and is created once per process.
#include "engine_py.h"

namespace vazizuvaruv::py {

using pyglue::Ref;

namespace {

constexpr const char* kHostErrors = "yqe_mcp.errors";

PyObject* g_programming_error = nullptr;   // closed-object errors, kept once found
PyObject* g_operational_error = nullptr;   // the base of SnapshotFenceError
PyObject* g_snapshot_fence_error = nullptr;

constexpr const char* kSnapshotFenceDoc =
    "A read-only snapshot fence tripped under a concurrent checkpoint; retry the read. Subclasses "
    "yqe_mcp.errors.OperationalError so a broad `except OperationalError` still catches it, while new code "
    "matches this exact class structurally.";

const char* class_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Programming:
      return "ProgrammingError";
    case ErrorKind::Integrity:
      return "IntegrityError";
    case ErrorKind::Corruption:
      return "DatabaseError";
    case ErrorKind::Operational:
    case ErrorKind::Io:
    case ErrorKind::SnapshotFence:
      break;
  }
  return "OperationalError";
}

// Calls `cls(text)` and raises what it returns; RuntimeError when the call fails.
[[noreturn]] void raise_instance_of(PyObject* cls, const std::string& text) {
  Ref arg = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!arg) throw pyglue::PyErrorSet{};
  Ref instance = Ref::steal(PyObject_CallOneArg(cls, arg.get()));
  if (!instance) {
    PyErr_Clear();
    pyglue::raise(PyExc_RuntimeError, text);
  }
  if (!PyExceptionInstance_Check(instance.get()))
    pyglue::raise(PyExc_TypeError, "exceptions must derive from BaseException");
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
  throw pyglue::PyErrorSet{};
}

[[noreturn]] void raise_closed(const char* message) {
  PyObject* cls = nullptr;
  try {
    cls = pyglue::cached_class(&g_programming_error, kHostErrors, "ProgrammingError");
  } catch (const pyglue::PyErrorSet&) {
    PyErr_Clear();  // tried again at the next such error
    pyglue::raise(PyExc_RuntimeError, message);
  }
  raise_instance_of(cls, message);
}

// The text of the Python error in flight, which is cleared.
std::string take_error_text() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  Ref text = Ref::steal(v ? PyObject_Str(v.get()) : nullptr);
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  std::string out = utf8 ? utf8 : "unknown error";
  PyErr_Clear();
  return out;
}

}  // namespace

void raise_engine_error(const EngineError& e) {
  const std::string text = e.text();
  if (e.kind() == ErrorKind::SnapshotFence) raise_instance_of(snapshot_fence_error(), text);
  Ref module = Ref::steal(PyImport_ImportModule(kHostErrors));
  if (!module) {
    PyErr_Clear();
    pyglue::raise(PyExc_RuntimeError, text);
  }
  Ref cls = Ref::steal(PyObject_GetAttrString(module.get(), class_name(e.kind())));
  if (!cls) {
    PyErr_Clear();
    pyglue::raise(PyExc_RuntimeError, text);
  }
  raise_instance_of(cls.get(), text);
}

void raise_closed_database() { raise_closed("Cannot operate on a closed database."); }
void raise_closed_cursor() { raise_closed("Cannot operate on a closed cursor."); }

PyObject* snapshot_fence_error() {
  if (g_snapshot_fence_error) return g_snapshot_fence_error;
  Ref base;
  try {
    base = pyglue::import_attr(kHostErrors, "OperationalError");
  } catch (const pyglue::PyErrorSet&) {
    throw pyglue::InternalError(std::string("failed to import exception ") + kHostErrors +
                                ".OperationalError: " + take_error_text());
  }
  PyObject* cls = PyErr_NewExceptionWithDoc("yqe_mcp_native.engine.SnapshotFenceError", kSnapshotFenceDoc,
                                            base.get(), nullptr);
  if (!cls) throw pyglue::InternalError("Failed to initialize new exception type. " + take_error_text());
  g_operational_error = base.release();
  g_snapshot_fence_error = cls;
  return cls;
}

}  // namespace vazizuvaruv::py
