// Python values to engine Values and back.
//
// Bind parameters are converted once, with the interpreter lock held, into
// owned Values; the engine never calls back into Python.
#include <cstring>

#include "engine_py.h"

namespace vazizuvaruv::py {

using pyglue::Ref;

namespace {

// Clears the error of a conversion attempt that is allowed to fail.
bool clear_failed() {
  if (!PyErr_Occurred()) return false;
  PyErr_Clear();
  return true;
}

}  // namespace

std::optional<std::string> datetime_to_iso(PyObject* o) {
  // Looked up at every call; the import cache makes the repeat cheap.
  Ref datetime_cls = pyglue::import_attr("datetime", "datetime");
  Ref date_cls = pyglue::import_attr("datetime", "date");
  Ref iso;
  // datetime.datetime derives from datetime.date: test it first.
  int is_datetime = PyObject_IsInstance(o, datetime_cls.get());
  if (is_datetime < 0) throw pyglue::PyErrorSet{};
  if (is_datetime) {
    Ref sep = pyglue::new_str(" ");
    iso = Ref::steal(PyObject_CallMethod(o, "isoformat", "O", sep.get()));
  } else {
    int is_date = PyObject_IsInstance(o, date_cls.get());
    if (is_date < 0) throw pyglue::PyErrorSet{};
    if (!is_date) return std::nullopt;
    iso = Ref::steal(PyObject_CallMethod(o, "isoformat", nullptr));
  }
  if (!iso) throw pyglue::PyErrorSet{};
  if (!PyUnicode_Check(iso.get())) pyglue::raise(PyExc_TypeError, "isoformat() did not return a str");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(iso.get(), &size);
  if (!utf8) throw pyglue::PyErrorSet{};
  return std::string(utf8, static_cast<std::size_t>(size));
}

Value py_to_value(PyObject* o) {
  if (o == Py_None) return Value::null();
  if (Py_IS_TYPE(o, &PyBool_Type)) return Value::integer(o == Py_True ? 1 : 0);
  if (PyFloat_Check(o)) return Value::real(PyFloat_AS_DOUBLE(o));
  // A plain str has neither protocol below: spare it the failed float
  // conversion and the exception that would be built and dropped.
  if (PyUnicode_CheckExact(o)) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size))
      return Value::text(std::string(utf8, static_cast<std::size_t>(size)));
    PyErr_Clear();
  }
  // The integer protocol (int, subclasses, __index__); too wide falls through.
  if (PyLong_Check(o) || PyIndex_Check(o)) {
    long long i = PyLong_AsLongLong(o);
    if (!(i == -1 && clear_failed())) return Value::integer(i);
  }
  // The float protocol: an integer too wide for 64 bits becomes the nearest
  // Real when it is within the float range.
  {
    double d = PyFloat_AsDouble(o);
    if (!(d == -1.0 && clear_failed())) return Value::real(d);
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (utf8) return Value::text(std::string(utf8, static_cast<std::size_t>(size)));
    PyErr_Clear();
  }
  if (PyBytes_Check(o)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    return Value::blob(ravezeveze::Bytes(data, data + PyBytes_GET_SIZE(o)));
  }
  if (std::optional<std::string> iso = datetime_to_iso(o)) return Value::text(std::move(*iso));
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
  if (!name) throw pyglue::PyErrorSet{};
  const char* utf8 = PyUnicode_AsUTF8(name.get());
  if (!utf8) throw pyglue::PyErrorSet{};
  pyglue::raise(PyExc_RuntimeError, std::string("unsupported bind parameter type: ") + utf8);
}

Ref value_to_py(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Null:
      return pyglue::none();
    case Value::Tag::Integer:
      return pyglue::new_int(v.as_integer());
    case Value::Tag::Real:
      return pyglue::new_float(v.as_real());
    case Value::Tag::Text:
      return pyglue::new_str(v.as_text());
    case Value::Tag::Blob: {
      const ravezeveze::Bytes& b = v.as_blob();
      return pyglue::new_bytes({reinterpret_cast<const char*>(b.data()), b.size()});
    }
  }
  throw pyglue::InternalError("value with an unknown tag");
}

}  // namespace vazizuvaruv::py
