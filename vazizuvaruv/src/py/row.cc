// The Python class Row: one result row, by position and by column name.
// Immutable once made and never touches the database.
#include <memory>

#include "engine_py.h"

namespace vazizuvaruv::py {

using pyglue::Ref;

namespace {

// The row lives in the object itself: a statement makes one object per
// result row, and a second heap block for each shows in its cost.
struct RowObject {
  // Must stay first, since the casts between PyObject* and RowObject* rely on both having the same
  // address.
  PyObject_HEAD
  conn::Row row;
};

conn::Row& row_of(PyObject* self) { return reinterpret_cast<RowObject*>(self)->row; }

PyTypeObject* g_row_type = nullptr;

// tp_free only returns memory, so the row's destructor is run by hand before it. The type is read
// first and released last, because an instance of a heap type owns a reference to its type.
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&reinterpret_cast<RowObject*>(self)->row);
  type->tp_free(self);
  Py_DECREF(type);
}

// Counts values, not column names, so it also works for a row without `columns`.
Py_ssize_t length(PyObject* self) { return static_cast<Py_ssize_t>(row_of(self).values.size()); }

// The key as a signed 64-bit index, or none when it is no integer of that range.
std::optional<std::int64_t> as_index(PyObject* key) {
  if (!PyIndex_Check(key)) return std::nullopt;
  Ref i = Ref::steal(PyNumber_Index(key));
  // An exception from the key's `__index__` is dropped, and subscript goes on as if the key were
  // no integer.
  if (!i) {
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
  // -1 is both a valid index and the error mark, so PyErr_Occurred decides. A key such as 2**70
  // sets `overflow` and gives none, which ends in subscript's TypeError.
  if (overflow || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

PyObject* subscript(PyObject* self, PyObject* key) {
  return pyglue::boundary([&]() -> PyObject* {
    const conn::Row& row = row_of(self);
    const auto n = static_cast<std::int64_t>(row.values.size());
    if (std::optional<std::int64_t> index = as_index(key)) {
      // Negative keys count from the end. With 3 values, -1 becomes 2 and -3 becomes 0, while -4
      // becomes -1 and is refused below.
      std::int64_t i = *index < 0 ? *index + n : *index;
      if (i < 0 || i >= n) pyglue::raise(PyExc_IndexError, "row index out of range");
      return value_to_py(row.values[static_cast<std::size_t>(i)]).release();
    }
    if (PyUnicode_Check(key)) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
      if (utf8 && row.columns) {
        std::string_view name(utf8, static_cast<std::size_t>(size));
        const std::vector<std::string>& cols = *row.columns;
        // Names are compared byte by byte, so "ID" does not find a column "id". Of duplicate names
        // the first wins; the others can be reached by position.
        for (std::size_t i = 0; i < cols.size() && i < row.values.size(); ++i)
          if (cols[i] == name) return value_to_py(row.values[i]).release();
      }
      // A key that cannot be encoded as UTF-8, such as a lone surrogate, leaves an encoding error
      // pending. It is cleared so that the caller sees a KeyError like for any unknown name.
      PyErr_Clear();
      PyErr_SetObject(PyExc_KeyError, key);
      throw pyglue::PyErrorSet{};
    }
    pyglue::raise(PyExc_TypeError, "row index must be an int or a column name");
  });
}

PyObject* iter(PyObject* self) {
  return pyglue::boundary([&]() -> PyObject* {
    const conn::Row& row = row_of(self);
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(row.values.size())));
    if (!list) throw pyglue::PyErrorSet{};
    // PyList_SET_ITEM takes over the reference, hence release(). If a conversion throws midway,
    // the list is freed with its remaining slots still null, which lists allow.
    for (std::size_t i = 0; i < row.values.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value_to_py(row.values[i]).release());
    // The iterator keeps the list alive by itself, so iteration does not depend on the row object.
    return PyObject_GetIter(list.get());
  });
}

PyObject* keys(PyObject* self, PyObject*) {
  return pyglue::boundary([&]() -> PyObject* {
    const conn::Row& row = row_of(self);
    // A row without column names gives an empty list, not an error.
    const std::size_t n = row.columns ? row.columns->size() : 0;
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) throw pyglue::PyErrorSet{};
    for (std::size_t i = 0; i < n; ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pyglue::new_str((*row.columns)[i]).release());
    return list.release();
  });
}

PyMethodDef g_methods[] = {
    {"keys", keys, METH_NOARGS, "keys($self)\n--\n\nThe column names in order (sqlite3.Row.keys())."},
    {nullptr, nullptr, 0, nullptr},
};

// Only the mapping slots are filled, so negative keys reach subscript unchanged and a slice ends
// in its TypeError. With no contains slot, `x in row` iterates and so tests values, not names.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("A sqlite3.Row-compatible result row: dict-like (by name) AND positional.")},
    {Py_tp_methods, g_methods},
    {Py_tp_new, reinterpret_cast<void*>(pyglue::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(iter)},
    {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
    {Py_mp_length, reinterpret_cast<void*>(length)},
    {0, nullptr},
};

PyType_Spec g_spec = {"yqe_mcp_native.engine.Row", sizeof(RowObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

PyTypeObject* row_type() { return pyglue::new_type(&g_row_type, &g_spec); }

// tp_alloc gives zeroed memory without running constructors, so the row is constructed in place.
// Nothing that can throw may be put between the two steps, since dropping `obj` would then destroy
// a row that was never built.
Ref new_row(conn::Row&& row) {
  PyTypeObject* type = row_type();
  Ref obj = Ref::steal(type->tp_alloc(type, 0));
  if (!obj) throw pyglue::PyErrorSet{};
  std::construct_at(&reinterpret_cast<RowObject*>(obj.get())->row, std::move(row));
  return obj;
}

}  // namespace vazizuvaruv::py
