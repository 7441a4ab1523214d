// The Python class RawConn: the auto-commit raw-access adapter used while
// the host's daemon is down, with a read-only flag of its own that PRAGMA
// query_only through the adapter sets and reports. Also the opaque
// IndexSnapshot that Connection exports and adopts.
//
// `commit` commits a transaction that statements through the adapter left
// open (a BEGIN run through it); reporting success and leaving it to be
// discarded later would lose the writes silently.
#include "engine_py.h"

namespace vazizuvaruv::py {

using pyglue::Ref;
using pyglue::Signature;

namespace {

// The engine reference, the row factory and the borrow counter come from Holder. The adapter adds
// a flag that is separate from the shared connection, so two adapters on one connection can differ
// in whether they refuse writes.
struct RawConnNative : Holder {
  bool read_only = false;  // the adapter's own flag
  // with_open calls this when `inner` is empty, so a closed adapter reports the closed-cursor
  // error, not the closed-database one.
  static void raise_closed() { raise_closed_cursor(); }
};
// dealloc and new_object test this concept with `if constexpr`. A native part that stopped
// matching would skip release_if_last there without any message, so the mismatch is made a compile
// error here.
static_assert(ConnHolder<RawConnNative>);
// For methods that do not go through with_open and so must take their own borrow and look at
// `inner` themselves.
constexpr auto as_native = native_of<RawConnNative>;

PyTypeObject* g_raw_conn_type = nullptr;

// The gate sees the text first, and only a PassThrough outcome reaches run_execute. For the other
// outcomes the parameters are never converted and the connection mutex is never taken. The
// exclusive borrow covers the whole call, so a second thread using this adapter meanwhile gets
// RuntimeError, as does Python code run by a parameter's conversion that calls back into it.
PyObject* execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("execute", {"sql", "params"}, 1);
  return pyglue::boundary([&]() -> PyObject* {
    auto a = parse_args(sig, args, nargs, kwnames);
    // A view, not a copy: it relies on the caller's argument staying alive for the whole call.
    std::string_view sql = pyglue::to_str(a[0], "sql");
    return with_open<RawConnNative>(self, Borrow::kExclusive, [&](RawConnNative& n, Handle& handle) {
      // The adapter's own flag goes in here, and nothing else in this method could change it, so a
      // QueryOnlySet outcome needs no more than an empty result.
      conn::GateOutcome outcome = conn::RawConn::gate(n.read_only, sql);
      conn::CursorState state;
      if (std::holds_alternative<conn::QueryOnlySet>(outcome)) {
        state = conn::CursorState::empty();
      } else if (auto* report = std::get_if<conn::QueryOnlyReport>(&outcome)) {
        state = conn::CursorState::query_only_report(report->flag);
      } else if (std::holds_alternative<conn::Refused>(outcome)) {
        raise_engine_error(conn::readonly_error());
      } else {
        const std::string& text = std::get<conn::PassThrough>(outcome).text;
        // `a[1]` may be null when `params` was left out; run_execute treats null and None alike.
        // The flag is passed on too, so that the dispatcher can refuse writes as well as the gate.
        state = run_execute(*handle, text, a[1], n.read_only);
      }
      // The call's own reference moves into the cursor. The cursor therefore keeps the engine
      // connection open even if this adapter is closed right afterwards.
      return new_cursor(std::move(handle), std::move(state)).release();
    });
  });
}

// Does not use with_open, because a closed adapter must return None here instead of raising. The
// shared borrow still makes it fail with RuntimeError while an execute or refresh on another
// thread holds the adapter.
PyObject* commit(PyObject* self, PyObject*) {
  return pyglue::boundary([&]() -> PyObject* {
    RawConnNative& n = as_native(self);
    Borrow b(n.borrow, Borrow::kShared);
    if (n.inner) {
      // The test and the commit run under one hold of the mutex, so no other holder can begin or
      // end a transaction between them. The transaction belongs to the connection, not to the
      // adapter: one opened through another holder of the same connection is committed too.
      unwrap(locked(*n.inner, [](conn::Connection& c) -> Status {
        if (!c.in_transaction()) return {};
        return c.commit();
      }));
    }
    return Py_NewRef(Py_None);
  });
}

// Exclusive like execute: the adapter stays taken while the interpreter lock
// is released.
PyObject* refresh(PyObject* self, PyObject*) {
  return pyglue::boundary([&]() -> PyObject* {
    // The engine's result is carried out of the released section and unwrapped only afterwards.
    // Raising an engine error imports a module and creates Python objects, which needs the
    // interpreter lock.
    auto moved = released_call<RawConnNative>(self, Borrow::kExclusive,
                                              [](conn::Connection& c) { return c.refresh_read_view(); });
    return pyglue::new_bool(unwrap(std::move(moved))).release();
  });
}

PyObject* col_index_ready(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("col_index_ready", {"table"}, 1);
  // The readiness test is a template argument, so this method and id_index_ready differ only in
  // the member function called and in the name their signature reports.
  return index_ready<RawConnNative, &conn::Connection::col_index_ready>(self, args, nargs, kwnames, sig);
}

PyObject* id_index_ready(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("id_index_ready", {"table"}, 1);
  return index_ready<RawConnNative, &conn::Connection::id_index_ready>(self, args, nargs, kwnames, sig);
}

PyObject* cells_visited_count(PyObject* self, PyObject*) {
  return pyglue::boundary([&]() -> PyObject* {
    // The interpreter lock is kept, as reading the counter is short, but the call still waits for
    // the mutex if a statement is running. The count belongs to the shared connection's store and
    // so includes work done through other holders.
    return with_open<RawConnNative>(self, Borrow::kShared, [](RawConnNative&, Handle& handle) {
      return pyglue::new_uint(locked(*handle, [](conn::Connection& c) { return c.store().cells_visited_count(); }))
          .release();
    });
  });
}

PyObject* publish_read_models(PyObject* self, PyObject*) {
  return pyglue::boundary([&]() -> PyObject* {
    // The interpreter lock is released while the indexes are built. With a shared borrow, other
    // shared calls on this adapter are still accepted and wait for the mutex, while execute,
    // refresh and close raise RuntimeError until this returns.
    unwrap(released_call<RawConnNative>(self, Borrow::kShared,
                                        [](conn::Connection& c) { return c.publish_read_models(); }));
    return Py_NewRef(Py_None);
  });
}

// Functions wrapped in VZ_FASTCALL must carry kFastcall and the plain ones METH_NOARGS. The cast
// hides the real signature from the compiler, so a wrong pairing would only show when the method
// is called. The text before `--` in each string is what Python reports as the method's signature.
PyMethodDef g_methods[] = {
    {"execute", VZ_FASTCALL(execute), kFastcall,
     "execute($self, sql, params=None)\n--\n\nRun one statement and return a Cursor; it commits by itself.\n\n"
     "PRAGMA query_only sets or reports this adapter's own flag; while the flag\nis set, write statements are "
     "refused with \"attempt to write a readonly\ndatabase\" before the connection is touched."},
    {"commit", commit, METH_NOARGS, "commit($self)\n--\n\nNo-op: each execute already committed."},
    {"refresh", refresh, METH_NOARGS,
     "refresh($self)\n--\n\nMove a read-only backing connection to the newest committed snapshot.\n\n"
     "Returns True when the visible snapshot moved, False when nothing was\ncommitted since (a database without "
     "a write-ahead log always moves).\nIndexes of tables that did not change are kept; the others are dropped,\n"
     "or adopted again from what the writer published. Fails with the\nmapped engine error on a connection that "
     "is not read-only."},
    {"col_index_ready", VZ_FASTCALL(col_index_ready), kFastcall,
     "col_index_ready($self, table)\n--\n\nWhether the backing connection holds a built column index for `table`."},
    {"id_index_ready", VZ_FASTCALL(id_index_ready), kFastcall,
     "id_index_ready($self, table)\n--\n\nWhether the backing connection holds a built id index for `table`."},
    {"cells_visited_count", cells_visited_count, METH_NOARGS,
     "cells_visited_count($self)\n--\n\nLeaf cells visited by this connection's store since the last reset."},
    {"publish_read_models", publish_read_models, METH_NOARGS,
     "publish_read_models($self)\n--\n\nBuild the column and id indexes of every indexed table and publish "
     "them\nto the read-only connections of this process, whatever their demand.\n\nRefused on a read-only "
     "connection and inside an open transaction."},
    {"close", release_holder<RawConnNative>, METH_NOARGS,
     "close($self)\n--\n\nGive up this adapter's share of the backing connection now.\n\nNo rollback and no "
     "flush; the last holder unlocks and closes the file.\nA second close does nothing."},
    {nullptr, nullptr, 0, nullptr},
};

// Neither accessor looks at `inner`, so the attribute can still be read and set after close.
PyGetSetDef g_getset[] = {
    {"row_factory", get_row_factory<RawConnNative>, set_row_factory<RawConnNative>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Python code cannot construct an instance, so objects come from new_raw_conn, which sets the
// native pointer that the methods follow without a null check.
PyType_Slot g_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("The auto-commit raw-access adapter (the daemon-down direct path).\n\nThe adapter holds "
                       "its own share of the backing connection and gives it\nup at `close` rather than at "
                       "garbage collection.")},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_new, reinterpret_cast<void*>(pyglue::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<RawConnNative>)},
    {0, nullptr},
};

PyType_Spec g_spec = {"yqe_mcp_native.engine.RawConn", sizeof(Object<RawConnNative>), 0, Py_TPFLAGS_DEFAULT, g_slots};

// IndexSnapshot: an immutable entry list shared by every adoption, so one
// snapshot can be adopted into any number of connections, from any thread.
struct IndexSnapshotNative {
  // There is no `inner` here, so dealloc skips the connection release and just deletes this
  // struct, which drops one reference to the contents.
  std::shared_ptr<const conn::ExportedIndexes> contents;
};

PyTypeObject* g_index_snapshot_type = nullptr;

PyType_Slot g_snapshot_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Opaque transferable snapshot of built index pairs (see\n"
                       "`Connection.export_built_indexes` / `Connection.adopt_built_indexes`).")},
    {Py_tp_new, reinterpret_cast<void*>(pyglue::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<IndexSnapshotNative>)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed, which is why to_index_snapshot can
// compare the exact type.
PyType_Spec g_snapshot_spec = {"yqe_mcp_native.engine.IndexSnapshot", sizeof(Object<IndexSnapshotNative>), 0,
                               Py_TPFLAGS_DEFAULT, g_snapshot_slots};

}  // namespace

PyTypeObject* raw_conn_type() { return pyglue::new_type(&g_raw_conn_type, &g_spec); }
PyTypeObject* index_snapshot_type() { return pyglue::new_type(&g_index_snapshot_type, &g_snapshot_spec); }

// Takes over the caller's reference; new_object gives it up again if the allocation fails.
// `read_only` is just the starting value of the flag.
Ref new_raw_conn(Handle handle, bool read_only) {
  auto native = std::make_unique<RawConnNative>();
  native->inner = std::move(handle);
  native->read_only = read_only;
  return new_object(raw_conn_type(), std::move(native));
}

// The list is moved into a const object, so nothing can change it once it is shared.
Ref new_index_snapshot(conn::ExportedIndexes exported) {
  auto native = std::make_unique<IndexSnapshotNative>();
  native->contents = std::make_shared<const conn::ExportedIndexes>(std::move(exported));
  return new_object(index_snapshot_type(), std::move(native));
}

// The type test must come before native_of, which casts without checking. A dict, for example, is
// refused with "'dict' object cannot be converted to 'IndexSnapshot'". The returned pointer is a
// reference of its own, so the contents outlive the Python object if that is freed during the
// adoption.
std::shared_ptr<const conn::ExportedIndexes> to_index_snapshot(PyObject* o, const char* name) {
  if (Py_TYPE(o) != index_snapshot_type()) {
    pyglue::argument_error(name,
                           std::string("'") + Py_TYPE(o)->tp_name + "' object cannot be converted to 'IndexSnapshot'");
  }
  return native_of<IndexSnapshotNative>(o).contents;
}

}  // namespace vazizuvaruv::py
