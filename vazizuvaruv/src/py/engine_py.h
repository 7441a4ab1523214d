// Shared pieces of the Python layer of yqe_mcp_native.engine.
//
// One engine connection is shared by every Python holder (Connection, its
// shares, cursors, raw adapters) through a reference-counted handle on a
// mutex-guarded record. Engine work runs in the strict order: release the
// interpreter lock, lock the connection mutex, work, unlock, re-acquire.
// A thread holding the connection mutex never asks for the interpreter lock,
// so the short calls that lock the mutex with the interpreter lock held
// cannot deadlock against a statement in flight.
//
// Borrows: each call takes its Python object shared or exclusively for its
// whole duration (interpreter lock released or not). A conflicting call from
// another thread fails at once with RuntimeError instead of waiting. The
// borrow counter is only touched with the interpreter lock held.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/mutex.h"
#include "pyglue/pyglue.h"
#include "vazizuvaruv/conn.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv::py {

using ravezeveze::Value;

// ------------------------------------------------------ shared connection

struct SharedConn {
  base::Mutex mu;
  std::unique_ptr<conn::Connection> conn PT_GUARDED_BY(mu);

  // The last reference may be dropped by a call that was in flight when the
  // last holder closed; the engine connection's destructor then closes the
  // file and releases its lock.
  explicit SharedConn(std::unique_ptr<conn::Connection> c) : conn(std::move(c)) {}
};
using Handle = std::shared_ptr<SharedConn>;

// Gives up one holder's reference; the last holder unlocks and closes the
// file. REQUIRES: the interpreter lock is held.
void release_if_last(Handle handle);

// Runs `f(conn::Connection&)` with the interpreter lock released and the
// connection mutex held, in the strict order.
template <class F>
decltype(auto) without_gil_locked(SharedConn& shared, F&& f) {
  return pyglue::without_gil([&]() -> decltype(auto) {
    base::MutexLock lock(shared.mu);
    return f(*shared.conn);
  });
}

// Runs `f(conn::Connection&)` with the connection mutex held and the
// interpreter lock kept (the short calls).
template <class F>
decltype(auto) locked(SharedConn& shared, F&& f) {
  base::MutexLock lock(shared.mu);
  return f(*shared.conn);
}

// --------------------------------------------------------------- borrows

// 0 free, > 0 that many shared borrows, -1 taken exclusively.
class Borrow {
 public:
  enum Mode { kShared, kExclusive };
  Borrow(int& state, Mode mode);
  ~Borrow();
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  int& state_;
  Mode mode_;
};

// ---------------------------------------------------------------- values

// One bind parameter; throws PyErrorSet with a Python error.
Value py_to_value(PyObject* o);
// ISO text of a datetime.datetime (date, space, time) or datetime.date;
// none for anything else.
std::optional<std::string> datetime_to_iso(PyObject* o);
pyglue::Ref value_to_py(const Value& v);

// ---------------------------------------------------------------- errors

// Sets the Python exception for an engine error and throws PyErrorSet.
// The host's class is looked up anew at every call.
[[noreturn]] void raise_engine_error(const EngineError& e);
// The host's ProgrammingError "Cannot operate on a closed database." /
// "... closed cursor.".
[[noreturn]] void raise_closed_database();
[[noreturn]] void raise_closed_cursor();
// Creates SnapshotFenceError once per process (throws pyglue::InternalError
// when the host module cannot supply its base). Borrowed reference.
PyObject* snapshot_fence_error();

template <class T>
T unwrap(Result<T> r) {
  return pyglue::value_or_raise(std::move(r), raise_engine_error);
}

// ------------------------------------------------------------ statements

// Converts the parameters (absent/None, a dict: named, any other iterable:
// positional) and runs one statement through the dispatcher.
conn::CursorState run_execute(SharedConn& shared, std::string_view sql, PyObject* params,
                              bool writes_refused = false);
// Converts every row first, then runs the bulk statement call.
conn::CursorState run_executemany(SharedConn& shared, std::string_view sql, PyObject* seq_of_params);

// --------------------------------------------------------------- classes

PyTypeObject* connection_type();
PyTypeObject* cursor_type();
PyTypeObject* row_type();
PyTypeObject* raw_conn_type();
PyTypeObject* index_snapshot_type();

// New objects; each cursor and adapter holds a further reference.
pyglue::Ref new_connection(Handle handle);
pyglue::Ref new_cursor(Handle handle, conn::CursorState state);
pyglue::Ref new_row(conn::Row&& row);
pyglue::Ref new_raw_conn(Handle handle, bool read_only);
pyglue::Ref new_index_snapshot(conn::ExportedIndexes exported);

// The contents of an IndexSnapshot argument, shared (a snapshot never
// changes). Anything else raises "argument '<name>': ..." as a TypeError.
std::shared_ptr<const conn::ExportedIndexes> to_index_snapshot(PyObject* o, const char* name);

// Shared parts of the method tables.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;
#define VZ_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// A method's parsed arguments, borrowed; held inline, since every
// statement call parses some and a heap block each time shows in its cost.
struct Args {
  static constexpr std::size_t kMax = 4;
  std::array<PyObject*, kMax> slots{};
  PyObject* operator[](std::size_t i) const { return slots[i]; }
};

// Parses fastcall arguments into `sig.size()` borrowed slots.
Args parse_args(const pyglue::Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// ------------------------------------------------------- native objects

// Every class's Python object is the header and a pointer to its native part.
template <class Native>
struct Object {
  PyObject_HEAD
  Native* native;
};

template <class Native>
Native& native_of(PyObject* self) {
  return *reinterpret_cast<Object<Native>*>(self)->native;
}

// What Connection and RawConn keep besides their own flags.
struct Holder {
  Handle inner;                     // none once closed
  PyObject* row_factory = nullptr;  // stored and handed back only
  int borrow = 0;
};

// A native part that holds the engine connection (Connection, Cursor,
// RawConn); an IndexSnapshot holds only indexes. Each names the error its
// class raises once closed.
template <class Native>
concept ConnHolder = requires(Native& n) {
  release_if_last(std::move(n.inner));
  Native::raise_closed();
};

// Runs `body(native, handle)` with the object borrowed in `mode` for the
// whole call and its engine connection open (the class's closed error
// otherwise). `handle` is the call's own reference, so the engine
// connection outlives the call whatever other holders do meanwhile.
template <ConnHolder Native, class Body>
decltype(auto) with_open(PyObject* self, Borrow::Mode mode, Body&& body) {
  Native& n = native_of<Native>(self);
  Borrow b(n.borrow, mode);
  if (!n.inner) Native::raise_closed();
  Handle handle = n.inner;
  return body(n, handle);
}

// Runs `f(conn::Connection&)` as `with_open` does, with the interpreter
// lock released and the connection mutex held.
template <ConnHolder Native, class F>
decltype(auto) released_call(PyObject* self, Borrow::Mode mode, F&& f) {
  return with_open<Native>(self, mode, [&](Native&, Handle& handle) -> decltype(auto) {
    return without_gil_locked(*handle, f);
  });
}

// close of a holder that only gives up its reference (no rollback, no
// flush; the last holder unlocks and closes the file). A second close does
// nothing.
template <ConnHolder Native>
PyObject* release_holder(PyObject* self, PyObject*) {
  return pyglue::boundary([&] {
    Native& n = native_of<Native>(self);
    Borrow b(n.borrow, Borrow::kExclusive);
    release_if_last(std::move(n.inner));
    n.inner.reset();
    return Py_NewRef(Py_None);
  });
}

// tp_dealloc: a holder still open gives up its reference (the last one
// unlocks and closes the file; no rollback, no flush).
template <class Native>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (Native* n = reinterpret_cast<Object<Native>*>(self)->native) {
    if constexpr (ConnHolder<Native>) release_if_last(std::move(n->inner));
    if constexpr (std::is_base_of_v<Holder, Native>) Py_XDECREF(n->row_factory);
    delete n;
  }
  type->tp_free(self);
  Py_DECREF(type);
}

// A new object of `type` owning `native`; a failed allocation gives the
// native part's reference up.
template <class Native>
pyglue::Ref new_object(PyTypeObject* type, std::unique_ptr<Native> native) {
  pyglue::Ref obj = pyglue::Ref::steal(type->tp_alloc(type, 0));
  if (!obj) {
    if constexpr (ConnHolder<Native>) release_if_last(std::move(native->inner));
    throw pyglue::PyErrorSet{};
  }
  reinterpret_cast<Object<Native>*>(obj.get())->native = native.release();
  return obj;
}

// The row_factory attribute of Connection and RawConn.
template <class Native>
PyObject* get_row_factory(PyObject* self, void*) {
  return pyglue::boundary([&] {
    Native& n = native_of<Native>(self);
    Borrow b(n.borrow, Borrow::kShared);
    return Py_NewRef(n.row_factory ? n.row_factory : Py_None);
  });
}

template <class Native>
int set_row_factory(PyObject* self, PyObject* value, void*) {
  return pyglue::boundary_int([&] {
    Native& n = native_of<Native>(self);
    Borrow b(n.borrow, Borrow::kExclusive);
    if (!value) pyglue::raise(PyExc_AttributeError, "can't delete attribute");
    PyObject* old = n.row_factory;
    n.row_factory = value == Py_None ? nullptr : Py_NewRef(value);
    Py_XDECREF(old);
    return 0;
  });
}

// col_index_ready / id_index_ready of Connection and RawConn: `table`
// converted first, then the shared borrow and the closed check.
template <ConnHolder Native, bool (conn::Connection::*Ready)(const std::string&) const>
PyObject* index_ready(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      const pyglue::Signature& sig) {
  return pyglue::boundary([&]() -> PyObject* {
    auto a = parse_args(sig, args, nargs, kwnames);
    std::string table(pyglue::to_str(a[0], "table"));
    return with_open<Native>(self, Borrow::kShared, [&](Native&, Handle& handle) {
      return pyglue::new_bool(locked(*handle, [&](conn::Connection& c) { return (c.*Ready)(table); })).release();
    });
  });
}

}  // namespace vazizuvaruv::py
