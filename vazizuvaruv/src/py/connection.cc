// The Python class Connection: the sqlite3-shaped face of one shared engine
// connection.
//
// `close` is the only place that rolls back and flushes (the engine
// connection's own close); a destroyed holder only gives up its reference
// (the last one unlocks and closes the file).
#include "engine_py.h"

namespace vazizuvaruv::py {

using pyglue::Ref;
using pyglue::Signature;

namespace {

// The native half of a Connection object. The base supplies inner, the handle to the shared engine
// connection (null once closed), and borrow, the state each method claims before touching the
// holder. raise_closed gives the shared helper templates this class's own closed error; a cursor
// raises a different one.
struct ConnectionNative : Holder {
  static void raise_closed() { raise_closed_database(); }
};
static_assert(ConnHolder<ConnectionNative>);
constexpr auto as_native = native_of<ConnectionNative>;

PyTypeObject* g_connection_type = nullptr;

// A method on an open connection: arguments first, then the shared borrow
// and the closed check.
template <class Body>
PyObject* shared_method(PyObject* self, Body&& body) {
  // The body receives a reference of its own, not n.inner itself. That is why cursor and share may
  // move the handle into a new object and still leave this connection open.
  return pyglue::boundary([&]() -> PyObject* {
    return with_open<ConnectionNative>(self, Borrow::kShared, body);
  });
}

PyObject* open_with(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool read_only) {
  // The last argument counts the required names: path must be given, while embed_dim may be left
  // out, and its slot in a is then null.
  static const Signature sig_rw("open", {"path", "embed_dim"}, 1);
  static const Signature sig_ro("open_read_only", {"path", "embed_dim"}, 1);
  return pyglue::boundary([&] {
    auto a = parse_args(read_only ? sig_ro : sig_rw, args, nargs, kwnames);
    // Copied into a std::string because the open below runs without the interpreter lock and
    // should not depend on memory owned by a Python object.
    std::string path(pyglue::to_str(a[0], "path"));
    if (a[1]) (void)pyglue::to_i64(a[1], "embed_dim");  // accepted for the caller's sake; unused
    // File work happens with the interpreter lock released, so other Python threads keep running.
    // Inside the lambda only C++ values are touched; the outcome is carried out as a Result
    // instead of being raised there.
    Result<std::unique_ptr<conn::Connection>> opened = pyglue::without_gil([&] {
      return read_only ? conn::Connection::open_read_only(path) : conn::Connection::open(path);
    });
    // Back under the interpreter lock, which raising a Python error requires.
    auto engine = unwrap(std::move(opened));
    // The new SharedConn starts with this Connection as its one owner. Later shares, cursors and
    // raw connections add references to the same object, and close reads that count.
    return new_connection(std::make_shared<SharedConn>(std::move(engine))).release();
  });
}

PyObject* open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return open_with(args, nargs, kwnames, false);
}

PyObject* open_read_only(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return open_with(args, nargs, kwnames, true);
}

// execute / executemany: a new Cursor holding the temporary reference.
template <class Run>
PyObject* run_statement(PyObject* self, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, Run&& run) {
  // Shared body of execute and executemany; they differ in signature and in the run callback.
  // Arguments are parsed before the connection is claimed, so a bad argument fails without
  // reaching the engine.
  return pyglue::boundary([&]() -> PyObject* {
    auto a = parse_args(sig, args, nargs, kwnames);
    std::string_view sql = pyglue::to_str(a[0], "sql");
    return with_open<ConnectionNative>(self, Borrow::kShared, [&](ConnectionNative&, Handle& handle) {
      // The statement runs before the Cursor exists: a failing one throws here and no Cursor is
      // made. The order also matters for the handle, which run still needs and the next line gives
      // away.
      conn::CursorState state = run(*handle, sql, a[1]);
      return new_cursor(std::move(handle), std::move(state)).release();
    });
  });
}

PyObject* execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // One required name: when params is left out, a null pointer travels through run to run_execute.
  static const Signature sig("execute", {"sql", "params"}, 1);
  return run_statement(self, sig, args, nargs, kwnames,
                       [](SharedConn& s, std::string_view sql, PyObject* params) { return run_execute(s, sql, params); });
}

PyObject* executemany(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("executemany", {"sql", "seq_of_params"}, 2);
  return run_statement(self, sig, args, nargs, kwnames, [](SharedConn& s, std::string_view sql, PyObject* rows) {
    return run_executemany(s, sql, rows);
  });
}

PyObject* cursor(PyObject* self, PyObject*) {
  // The new cursor holds a reference of its own, so the engine connection lives on even if this
  // Connection is destroyed first.
  return shared_method(self, [&](ConnectionNative&, Handle& handle) {
    return new_cursor(std::move(handle), conn::CursorState::empty()).release();
  });
}

PyObject* export_built_indexes(PyObject* self, PyObject*) {
  return pyglue::boundary([&] {
    // Waits for the connection and exports with the interpreter lock released, so a long statement
    // delays this caller but not the other Python threads. The snapshot object is made afterwards,
    // with the lock held again.
    conn::ExportedIndexes exported = released_call<ConnectionNative>(
        self, Borrow::kShared, [](conn::Connection& c) { return c.export_built_indexes(); });
    return new_index_snapshot(std::move(exported)).release();
  });
}

// For callers that must not wait behind a long statement (a status handler):
// the interpreter lock stays held, so only a free mutex is taken.
PyObject* try_export_built_indexes(PyObject* self, PyObject*) {
  return shared_method(self, [&](ConnectionNative&, Handle& handle) {
    // A busy mutex means another thread is inside the engine; answer None at once instead of
    // queueing behind it.
    if (!handle->mu.try_lock()) return Py_NewRef(Py_None);
    // Takes over the mutex that try_lock already acquired, without locking it a second time. From
    // here on it is released even if the export throws.
    base::MutexLock lock(handle->mu, base::kAdoptLock);
    conn::ExportedIndexes exported = handle->conn->export_built_indexes();
    // The mutex covers just the engine call; the Python object is created after it is free, so
    // nothing Python does on allocation happens while the connection is held.
    lock.unlock();
    return new_index_snapshot(std::move(exported)).release();
  });
}

PyObject* adopt_built_indexes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("adopt_built_indexes", {"snapshot"}, 1);
  return pyglue::boundary([&]() -> PyObject* {
    auto a = parse_args(sig, args, nargs, kwnames);
    // Holding a shared_ptr keeps the indexes alive while the interpreter lock is released below,
    // even if another thread drops the last Python reference to the snapshot. The const lets the
    // same snapshot serve several connections.
    std::shared_ptr<const conn::ExportedIndexes> exported = to_index_snapshot(a[0], "snapshot");
    // There is no status to unwrap: entries that do not fit are skipped, and that is not reported
    // as an error.
    released_call<ConnectionNative>(self, Borrow::kShared,
                                    [&](conn::Connection& c) { c.adopt_built_indexes(*exported); });
    return Py_NewRef(Py_None);
  });
}

PyObject* share(PyObject* self, PyObject*) {
  // Both Connections drive the same engine connection, so a transaction begun through one shows as
  // in_transaction on the other and can be committed by either. What is separate is the holder:
  // closing one leaves the other usable.
  return shared_method(self, [&](ConnectionNative&, Handle& handle) {
    return new_connection(std::move(handle)).release();
  });
}

PyObject* raw_conn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("raw_conn", {"read_only"}, 0);
  return pyglue::boundary([&]() -> PyObject* {
    auto a = parse_args(sig, args, nargs, kwnames);
    // A missing argument is a null slot and counts as false. The flag goes to the new adapter
    // only, so the other holders of the connection keep their own behaviour.
    bool read_only = a[0] ? pyglue::to_bool(a[0], "read_only") : false;
    return with_open<ConnectionNative>(self, Borrow::kShared, [&](ConnectionNative&, Handle& handle) {
      return new_raw_conn(std::move(handle), read_only).release();
    });
  });
}

// An engine call answering nothing or an error, with the interpreter lock
// held; None on success.
template <class F>
PyObject* locked_status(PyObject* self, F&& f) {
  // f returns its status out of locked, so the mutex is already free when unwrap turns a failure
  // into a Python exception.
  return shared_method(self, [&](ConnectionNative&, Handle& handle) {
    unwrap(locked(*handle, f));
    return Py_NewRef(Py_None);
  });
}

PyObject* commit(PyObject* self, PyObject*) {
  return locked_status(self, [](conn::Connection& c) { return c.commit(); });
}

PyObject* rollback(PyObject* self, PyObject*) {
  return locked_status(self, [](conn::Connection& c) { return c.rollback(); });
}

// Empties this holder first, then closes the engine side, then reports. Whatever the engine
// answers, the Connection counts as closed afterwards.
PyObject* close(PyObject* self, PyObject*) {
  return pyglue::boundary([&]() -> PyObject* {
    ConnectionNative& n = as_native(self);
    // Exclusive, because inner is taken away here: it must not vanish while another call on the
    // same object works under its shared borrow.
    Borrow b(n.borrow, Borrow::kExclusive);
    // Taken out before the engine call, so a failing close cannot leave the holder half open.
    Handle handle = std::move(n.inner);
    n.inner.reset();
    // A second close finds no handle and succeeds without touching the engine.
    if (!handle) return Py_NewRef(Py_None);
    // The flag tells the engine whether this is the last holder. After b = a.share(), a.close()
    // sees a count of 2 and passes false; b.close() then sees 1 and passes true. Cursors and raw
    // connections count too: one live Cursor is enough to make it false.
    Status outcome = locked(*handle, [&](conn::Connection& c) { return c.close(handle.use_count() == 1); });
    // Must come after locked has returned, since the mutex lives in the SharedConn that the last
    // reference destroys. It comes before unwrap so that the file is let go before any error is
    // raised.
    handle.reset();
    unwrap(std::move(outcome));
    return Py_NewRef(Py_None);
  });
}

// Works on the holder directly and not through with_open, which would raise for a closed
// connection, the very state this property has to report.
PyObject* get_is_closed(PyObject* self, void*) {
  return pyglue::boundary([&]() -> PyObject* {
    ConnectionNative& n = as_native(self);
    Borrow b(n.borrow, Borrow::kShared);
    if (!n.inner) return Py_NewRef(Py_True);
    // A holder that still has its handle can be closed as well, when the engine connection behind
    // it is no longer open. So the answer is the negation of is_open.
    return pyglue::new_bool(!locked(*n.inner, [](conn::Connection& c) { return c.is_open(); })).release();
  });
}

PyObject* get_in_transaction(PyObject* self, void*) {
  return pyglue::boundary([&]() -> PyObject* {
    ConnectionNative& n = as_native(self);
    Borrow b(n.borrow, Borrow::kShared);
    // A closed holder answers False instead of raising, as it has no transaction left to speak of.
    if (!n.inner) return Py_NewRef(Py_False);
    return pyglue::new_bool(locked(*n.inner, [](conn::Connection& c) { return c.in_transaction(); })).release();
  });
}

// With value 41, labels handed out by later INSERTs start at 42 or above. Both arguments are
// converted before the connection is claimed, so a wrong type changes nothing.
PyObject* set_vec_label_hwm(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("set_vec_label_hwm", {"table", "value"}, 2);
  return pyglue::boundary([&]() -> PyObject* {
    auto a = parse_args(sig, args, nargs, kwnames);
    // The view points into the caller's str, which stays alive for the whole call; the interpreter
    // lock is held throughout, so no copy is made.
    std::string_view table = pyglue::to_str(a[0], "table");
    std::int64_t value = pyglue::to_i64(a[1], "value");
    return with_open<ConnectionNative>(self, Borrow::kShared, [&](ConnectionNative&, Handle& handle) {
      unwrap(locked(*handle, [&](conn::Connection& c) { return c.set_vec_label_hwm(table, value); }));
      return Py_NewRef(Py_None);
    });
  });
}

// Runs under the interpreter lock like commit, so other Python threads wait while missing indexes
// are built and the file is written.
PyObject* persist_col_indexes(PyObject* self, PyObject*) {
  return locked_status(self, [](conn::Connection& c) { return c.persist_col_indexes(); });
}

PyObject* publish_read_models(PyObject* self, PyObject*) {
  return pyglue::boundary([&] {
    // Unlike persist_col_indexes, this builds with the interpreter lock released. The status comes
    // back as a value and is unwrapped once the lock is held again, so refusals surface as
    // ordinary Python exceptions.
    unwrap(released_call<ConnectionNative>(self, Borrow::kShared,
                                           [](conn::Connection& c) { return c.publish_read_models(); }));
    return Py_NewRef(Py_None);
  });
}

PyObject* col_index_ready(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("col_index_ready", {"table"}, 1);
  // The member pointer given as a template argument selects which index is asked about; parsing,
  // locking and the bool result are common to both ready methods.
  return index_ready<ConnectionNative, &conn::Connection::col_index_ready>(self, args, nargs, kwnames, sig);
}

PyObject* id_index_ready(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("id_index_ready", {"table"}, 1);
  return index_ready<ConnectionNative, &conn::Connection::id_index_ready>(self, args, nargs, kwnames, sig);
}

// Makes no closed check: entering a with block on a closed connection succeeds, and the error
// comes from the first use inside it or from __exit__.
PyObject* enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The with statement passes all three values each time, so all are required; the type alone
  // decides the outcome.
  static const Signature sig("__exit__", {"exc_type", "_exc_val", "_exc_tb"}, 3);
  return pyglue::boundary([&]() -> PyObject* {
    auto a = parse_args(sig, args, nargs, kwnames);
    // Python passes None as the exception type when the block ended normally.
    const bool ok = a[0] == Py_None;
    // The closed check applies here too: a connection closed inside the with block raises the
    // closed-connection error when the block ends.
    return with_open<ConnectionNative>(self, Borrow::kShared, [&](ConnectionNative&, Handle& handle) {
      // A failing commit is raised out of the with statement, so the caller does not mistake the
      // block for a saved one.
      unwrap(locked(*handle, [&](conn::Connection& c) { return ok ? c.commit() : c.rollback(); }));
      // False tells Python not to swallow the exception that ended the block, so it propagates
      // after the rollback.
      return Py_NewRef(Py_False);
    });
  });
}

// The store's counters.
template <class F>
PyObject* counter(PyObject* self, F&& f) {
  // The callback runs under the connection's mutex, so a read or reset does not race with a
  // statement in another thread. The counters sit in the shared store: every share sees the same
  // numbers, and a reset through one zeroes them for all.
  return shared_method(self, [&](ConnectionNative&, Handle& handle) {
    return locked(*handle, [&](conn::Connection& c) { return f(c.store()); }).release();
  });
}

PyObject* full_scan_count(PyObject* self, PyObject*) {
  return counter(self, [](ravezeveze::Store& st) { return pyglue::new_uint(st.full_scan_count()); });
}
PyObject* reset_full_scan_count(PyObject* self, PyObject*) {
  // Resets return None as a Ref, the same type the readers return, which lets both kinds go
  // through one template.
  return counter(self, [](ravezeveze::Store& st) {
    st.reset_full_scan_count();
    return pyglue::none();
  });
}
PyObject* cells_visited_count(PyObject* self, PyObject*) {
  return counter(self, [](ravezeveze::Store& st) { return pyglue::new_uint(st.cells_visited_count()); });
}
PyObject* reset_cells_visited_count(PyObject* self, PyObject*) {
  return counter(self, [](ravezeveze::Store& st) {
    st.reset_cells_visited_count();
    return pyglue::none();
  });
}

// CPython keeps pointers into this table for the life of the type, so it must have static storage
// and end with the null entry. In each doc string the part before "--" is what Python shows as the
// text signature. METH_STATIC makes the two open functions callable on the class, so they ignore
// their first parameter.
PyMethodDef g_methods[] = {
    {"open", VZ_FASTCALL(open), kFastcall | METH_STATIC,
     "open(path, embed_dim=0)\n--\n\nOpen (or create) the database at `path` as its single writer.\n\n"
     "Fails with the mapped engine error when another writer holds the file.\n`embed_dim` is accepted and unused."},
    {"open_read_only", VZ_FASTCALL(open_read_only), kFastcall | METH_STATIC,
     "open_read_only(path, embed_dim=0)\n--\n\nOpen an existing database at `path` as a read-only reader.\n\n"
     "Takes no lock; writes are refused. `embed_dim` is accepted and unused."},
    {"execute", VZ_FASTCALL(execute), kFastcall,
     "execute($self, sql, params=None)\n--\n\nExecute one statement and return a Cursor."},
    {"executemany", VZ_FASTCALL(executemany), kFastcall,
     "executemany($self, sql, seq_of_params)\n--\n\nExecute one statement once per parameter row and return a "
     "Cursor."},
    {"cursor", cursor, METH_NOARGS, "cursor($self)\n--\n\nA new connection-bound cursor (starts empty)."},
    {"export_built_indexes", export_built_indexes, METH_NOARGS,
     "export_built_indexes($self)\n--\n\nThe built indexes of this connection as an IndexSnapshot.\n\n"
     "One entry per table whose column index is built, stamped with the\ntable's write generation; empty while a "
     "transaction is open. Waits for\nthe connection with the interpreter lock released."},
    {"try_export_built_indexes", try_export_built_indexes, METH_NOARGS,
     "try_export_built_indexes($self)\n--\n\nLike `export_built_indexes`, but never waits.\n\nReturns None at "
     "once when a statement holds the connection; the\ninterpreter lock is held throughout."},
    {"adopt_built_indexes", VZ_FASTCALL(adopt_built_indexes), kFastcall,
     "adopt_built_indexes($self, snapshot)\n--\n\nInstall the indexes of an IndexSnapshot that fit this "
     "connection.\n\nAn entry is taken only for the same database file, table, column set\nand write "
     "generation, and never over a built column index; the rest\nis skipped silently and built lazily. The "
     "snapshot is left unchanged\nand can be adopted again, by any connection."},
    {"share", share, METH_NOARGS,
     "share($self)\n--\n\nA new Connection on the same backing connection.\n\nEach share holds its own reference; "
     "the file is released when the last\nholder is closed or destroyed. `row_factory` is not copied."},
    {"raw_conn", VZ_FASTCALL(raw_conn), kFastcall,
     "raw_conn($self, read_only=False)\n--\n\nA new auto-commit RawConn on the same backing connection.\n\n"
     "`read_only` starts the adapter's own flag (PRAGMA query_only through the\nadapter sets and reports it)."},
    {"commit", commit, METH_NOARGS, "commit($self)\n--\n\nCommit the open write transaction, if any."},
    {"rollback", rollback, METH_NOARGS, "rollback($self)\n--\n\nRoll back the open write transaction, if any."},
    {"close", close, METH_NOARGS,
     "close($self)\n--\n\nGive up this holder's share of the backing connection now.\n\nAn open transaction is "
     "rolled back and the store flushed; the last holder\nalso unlocks and closes the file. A second close does "
     "nothing."},
    {"set_vec_label_hwm", VZ_FASTCALL(set_vec_label_hwm), kFastcall,
     "set_vec_label_hwm($self, table, value)\n--\n\nRecord `value` as the vec_label high-water mark of `table`.\n\n"
     "Labels handed out later by INSERT start above it."},
    {"persist_col_indexes", persist_col_indexes, METH_NOARGS,
     "persist_col_indexes($self)\n--\n\nWrite the sidecar `records.colindex` beside the database.\n\n"
     "Every table with declared index columns gets its column and id indexes,\nbuilt first when missing, stamped "
     "with its write generation and row\ncount; connections opened later, in any process, adopt them. Refused\n"
     "inside an open transaction; does nothing on a read-only connection."},
    {"publish_read_models", publish_read_models, METH_NOARGS,
     "publish_read_models($self)\n--\n\nBuild the column and id indexes of every indexed table and publish "
     "them\nto the read-only connections of this process, whatever their demand.\n\nRefused on a read-only "
     "connection and inside an open transaction."},
    {"col_index_ready", VZ_FASTCALL(col_index_ready), kFastcall,
     "col_index_ready($self, table)\n--\n\nWhether this connection holds a built column index for `table`."},
    {"id_index_ready", VZ_FASTCALL(id_index_ready), kFastcall,
     "id_index_ready($self, table)\n--\n\nWhether this connection holds a built id index for `table`."},
    {"__enter__", enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"full_scan_count", full_scan_count, METH_NOARGS,
     "full_scan_count($self)\n--\n\nWhole-tree walks made by this connection's store since the last reset.\n\n"
     "Lets a test show that a query was served without scanning."},
    {"reset_full_scan_count", reset_full_scan_count, METH_NOARGS,
     "reset_full_scan_count($self)\n--\n\nReset the full-scan counter to zero."},
    {"cells_visited_count", cells_visited_count, METH_NOARGS,
     "cells_visited_count($self)\n--\n\nLeaf cells visited by this connection's store since the last reset.\n\n"
     "Lets a test show how much of a table a query touched."},
    {"reset_cells_visited_count", reset_cells_visited_count, METH_NOARGS,
     "reset_cells_visited_count($self)\n--\n\nReset the visited-cells counter to zero."},
    {"__exit__", VZ_FASTCALL(exit), kFastcall,
     "__exit__($self, exc_type, _exc_val, _exc_tb)\n--\n\nCommit on success, roll back on error \u2014 leaving the "
     "connection open and\nreusable, matching stdlib `sqlite3.Connection.__exit__`."},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes a property read-only, and assigning to it raises AttributeError. Of these,
// row_factory alone can be set; its getter and setter are templates instantiated for this holder
// type.
PyGetSetDef g_getset[] = {
    {"is_closed", get_is_closed, nullptr,
     "True once this holder is closed, or when the backing file is no longer open.\n\nOther holders of the same "
     "backing connection are not affected by this\nholder's close.",
     nullptr},
    {"in_transaction", get_in_transaction, nullptr,
     "True when an outer BEGIN is open and not yet committed/rolled back.", nullptr},
    {"row_factory", get_row_factory<ConnectionNative>, set_row_factory<ConnectionNative>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Calling Connection(...) from Python is refused through tp_new. Objects come from open,
// open_read_only and share, which all end in new_connection, so none exists without its native
// part.
PyType_Slot g_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("The sqlite3-shaped connection.\n\n`close` gives up this holder's share of the backing "
                       "connection at once,\nrather than at garbage collection; the file and its lock go with "
                       "the last\nholder. A closed connection raises the closed-connection error, as\n`sqlite3` "
                       "does.")},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_new, reinterpret_cast<void*>(pyglue::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ConnectionNative>)},
    {0, nullptr},
};

// The size must be that of the object layout new_object fills in. Without the base-type flag,
// Python code cannot subclass Connection.
PyType_Spec g_spec = {"yqe_mcp_native.engine.Connection", sizeof(Object<ConnectionNative>), 0, Py_TPFLAGS_DEFAULT,
                      g_slots};

}  // namespace

// Asked at registration and again for every new object, so the static pointer passed along is what
// carries the type from one call to the next.
PyTypeObject* connection_type() { return pyglue::new_type(&g_connection_type, &g_spec); }

// The native part is complete before the Python object is made. If that step throws, the
// unique_ptr still owns it and gives the engine reference back.
Ref new_connection(Handle handle) {
  auto native = std::make_unique<ConnectionNative>();
  native->inner = std::move(handle);
  return new_object(connection_type(), std::move(native));
}

}  // namespace vazizuvaruv::py
