// The Python class Cursor: the materialised result of the last statement
// run through it, and a holder of the shared engine connection.
#include <algorithm>

#include "engine_py.h"

namespace vazizuvaruv::py {

using pyglue::Ref;
using pyglue::Signature;

namespace {

// Result and connection are kept apart on purpose of use: fetching reads state alone, while
// executing needs inner. So rows already fetched into state survive close. The members are filled
// by position in new_cursor, which makes their order part of the contract.
struct CursorNative {
  conn::CursorState state = conn::CursorState::empty();
  Handle inner;  // none once closed
  int borrow = 0;
  static void raise_closed() { raise_closed_cursor(); }
};
static_assert(ConnHolder<CursorNative>);

constexpr auto as_native = native_of<CursorNative>;

PyTypeObject* g_cursor_type = nullptr;

// Runs a statement call and mirrors its result; the previous result stays
// on failure.
template <class Run>
PyObject* run_into(PyObject* self, Run&& run) {
  // Exclusive, as the whole result is replaced: no fetch on the same cursor may be halfway through
  // the old rows.
  return with_open<CursorNative>(self, Borrow::kExclusive, [&](CursorNative& n, Handle& handle) {
    // The result lands in a local first, so a throwing statement never reaches the assignment
    // below.
    conn::CursorState state = run(*handle);
    // Rows, columns, counts and the read position are replaced together, so nothing of the
    // previous result mixes with the new one.
    n.state = std::move(state);
    // Returns the cursor itself, which allows cur.execute(sql).fetchall().
    return Py_NewRef(self);
  });
}

PyObject* execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("execute", {"sql", "params"}, 1);
  return pyglue::boundary([&] {
    auto a = parse_args(sig, args, nargs, kwnames);
    std::string_view sql = pyglue::to_str(a[0], "sql");
    return run_into(self, [&](SharedConn& s) { return run_execute(s, sql, a[1]); });
  });
}

PyObject* executemany(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("executemany", {"sql", "seq_of_params"}, 2);
  return pyglue::boundary([&] {
    auto a = parse_args(sig, args, nargs, kwnames);
    std::string_view sql = pyglue::to_str(a[0], "sql");
    return run_into(self, [&](SharedConn& s) { return run_executemany(s, sql, a[1]); });
  });
}

// Takes rows [position, position + count) and advances position first. A row
// is handed out once: the Python row takes it over instead of a copy.
Ref take_rows(CursorNative& n, std::uint64_t count) {
  // With 10 rows, position 8 and count 5: start is 8, min(5, 2) gives 2, end is 10, and the list
  // holds two rows. At the end of the rows start equals total and the list is empty.
  const std::size_t total = n.state.rows.size();
  const std::size_t start = std::min(n.state.position, total);
  // The count is cut to what remains before it is added. Adding first would wrap around for
  // UINT64_MAX, and after the cut the cast to size_t loses nothing.
  const std::size_t end = start + static_cast<std::size_t>(std::min<std::uint64_t>(count, total - start));
  // Advanced before the rows are moved out: if creating a row throws midway, a later fetch does
  // not return to rows already emptied.
  n.state.position = end;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(end - start)));
  if (!list) throw pyglue::PyErrorSet{};
  // PyList_SET_ITEM takes over the reference that release gives up. If new_row throws, the
  // unfilled slots are still null, which list destruction accepts.
  for (std::size_t i = start; i < end; ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i - start), new_row(std::move(n.state.rows[i])).release());
  return list;
}

// The next row, or a null Ref at the end.
Ref next_row(CursorNative& n) {
  // The null Ref has two readings: fetchone turns it into None, iternext into the end of
  // iteration.
  if (n.state.position >= n.state.rows.size()) return Ref();
  Ref row = new_row(std::move(n.state.rows[n.state.position]));
  ++n.state.position;
  return row;
}

PyObject* fetchone(PyObject* self, PyObject*) {
  return pyglue::boundary([&] {
    // No closed check here or in the other fetch methods, so the rows stay readable after close.
    CursorNative& n = as_native(self);
    // Fetching changes the cursor, moving both the position and the row itself, so it needs the
    // exclusive borrow.
    Borrow b(n.borrow, Borrow::kExclusive);
    Ref row = next_row(n);
    return row ? row.release() : Py_NewRef(Py_None);
  });
}

PyObject* fetchall(PyObject* self, PyObject*) {
  return pyglue::boundary([&] {
    CursorNative& n = as_native(self);
    Borrow b(n.borrow, Borrow::kExclusive);
    // The largest count means no limit, as take_rows cuts it to the rows left.
    return take_rows(n, UINT64_MAX).release();
  });
}

PyObject* fetchmany(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("fetchmany", {"size"}, 1);
  return pyglue::boundary([&] {
    auto a = parse_args(sig, args, nargs, kwnames);
    // Zero gives an empty list and leaves the position where it was. The argument is required;
    // there is no default size.
    std::uint64_t size = pyglue::to_u64(a[0], "size");
    CursorNative& n = as_native(self);
    Borrow b(n.borrow, Borrow::kExclusive);
    return take_rows(n, size).release();
  });
}

PyObject* get_description(PyObject* self, void*) {
  return pyglue::boundary([&] {
    CursorNative& n = as_native(self);
    Borrow b(n.borrow, Borrow::kShared);
    // A result without column names gives an empty tuple, not None.
    const std::size_t count = n.state.columns ? n.state.columns->size() : 0;
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!tuple) throw pyglue::PyErrorSet{};
    for (std::size_t i = 0; i < count; ++i) {
      // DB-API descriptions have seven items per column; only the name is known here, and the
      // other six are None.
      Ref entry = Ref::steal(PyTuple_New(7));
      if (!entry) throw pyglue::PyErrorSet{};
      PyTuple_SET_ITEM(entry.get(), 0, pyglue::new_str((*n.state.columns)[i]).release());
      for (Py_ssize_t k = 1; k < 7; ++k) PyTuple_SET_ITEM(entry.get(), k, Py_NewRef(Py_None));
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), entry.release());
    }
    return tuple.release();
  });
}

PyObject* get_rowcount(PyObject* self, void*) {
  return pyglue::boundary([&] {
    CursorNative& n = as_native(self);
    Borrow b(n.borrow, Borrow::kShared);
    return pyglue::new_int(n.state.rowcount).release();
  });
}

PyObject* get_lastrowid(PyObject* self, void*) {
  return pyglue::boundary([&] {
    CursorNative& n = as_native(self);
    Borrow b(n.borrow, Borrow::kShared);
    return n.state.lastrowid ? pyglue::new_int(*n.state.lastrowid).release() : Py_NewRef(Py_None);
  });
}

PyObject* iter(PyObject* self) {
  return pyglue::boundary([&] {
    // Held just for this check: iteration cannot begin while a call has the cursor exclusively.
    Borrow b(as_native(self).borrow, Borrow::kShared);
    return Py_NewRef(self);
  });
}

PyObject* iternext(PyObject* self) {
  // A null return without an error set is the end of iteration.
  return pyglue::boundary([&]() -> PyObject* {
    CursorNative& n = as_native(self);
    // Iteration shares its position with the fetch methods, so a for loop after one fetchone
    // starts at the second row.
    Borrow b(n.borrow, Borrow::kExclusive);
    return next_row(n).release();
  });
}

// close only drops the reference, without the rollback and flush that Connection.close performs.
PyMethodDef g_methods[] = {
    {"execute", VZ_FASTCALL(execute), kFastcall,
     "execute($self, sql, params=None)\n--\n\nRun `sql` through the bound connection and mirror the result here."},
    {"executemany", VZ_FASTCALL(executemany), kFastcall,
     "executemany($self, sql, seq_of_params)\n--\n\nRun `sql` once per parameter row and mirror the result here."},
    {"fetchone", fetchone, METH_NOARGS,
     "fetchone($self)\n--\n\nReturn the next row, or `None` when exhausted.\n\nA failure to create the row object "
     "is raised as an ordinary exception."},
    {"fetchall", fetchall, METH_NOARGS, "fetchall($self)\n--\n\nReturn all remaining rows."},
    {"fetchmany", VZ_FASTCALL(fetchmany), kFastcall, "fetchmany($self, size)\n--\n\nReturn up to `size` rows."},
    {"close", release_holder<CursorNative>, METH_NOARGS,
     "close($self)\n--\n\nDrop this cursor's reference to the shared connection now.\n\nWhen the cursor was the "
     "last holder, the database file and its advisory lock are\nreleased. The materialised rows stay fetchable; a "
     "later execute raises the\nclosed-cursor error."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"description", get_description, nullptr, "The DB-API description tuple.", nullptr},
    {"rowcount", get_rowcount, nullptr, "The affected-row count (`-1` for a SELECT).", nullptr},
    {"lastrowid", get_lastrowid, nullptr, "The injected AUTOINCREMENT label, or `None`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Filling both iterator slots makes the cursor its own iterator, so there is one pass over the
// rows, not a fresh one per loop.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("A sqlite3.Cursor-compatible cursor over a materialized result set.\n\nThe cursor "
                                  "holds its own share of the backing connection and gives it\nup at `close` rather "
                                  "than at garbage collection.")},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_new, reinterpret_cast<void*>(pyglue::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<CursorNative>)},
    {Py_tp_iter, reinterpret_cast<void*>(iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iternext)},
    {0, nullptr},
};

PyType_Spec g_spec = {"yqe_mcp_native.engine.Cursor", sizeof(Object<CursorNative>), 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

PyTypeObject* cursor_type() { return pyglue::new_type(&g_cursor_type, &g_spec); }

// Takes ownership of the handle and the finished result; borrow keeps its initial 0, meaning
// unclaimed.
Ref new_cursor(Handle handle, conn::CursorState state) {
  // Made with its state, not an empty one first: every statement makes one.
  auto native = std::unique_ptr<CursorNative>(new CursorNative{std::move(state), std::move(handle)});
  return new_object(cursor_type(), std::move(native));
}

}  // namespace vazizuvaruv::py
