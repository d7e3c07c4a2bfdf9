// Ctrl-C held back while the database writes (see sigint.hpp).
#include "mnemara/support/sigint.hpp"

#include <pythread.h>

#include <atomic>

#include "mnemara/support/errors.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
namespace {

std::atomic<int> g_seen{0};  // the recorder ran: a Ctrl-C arrived while held back
int g_depth = 0;             // SigintDeferred objects alive (only the outermost acts)
unsigned long g_thread = 0;  // the thread that holds Ctrl-C back (the main thread)
// The handler held back is Python's own, which raises KeyboardInterrupt: a Ctrl-C then stops
// the call where it still can, as the handler would have. A handler of the caller's own runs
// when the call is whole, for it may not want the call stopped at all.
bool g_take_back = false;
// The error another signal's handler raised at a check, until the call raises it.
PyObject *g_kept_type = nullptr, *g_kept_value = nullptr, *g_kept_tb = nullptr;

void keep_pending_error() noexcept {
    if (g_kept_type) {
        PyErr_Clear();  // the first one is the one to report
        return;
    }
    PyErr_Fetch(&g_kept_type, &g_kept_value, &g_kept_tb);
}

void restore_kept_error() noexcept {
    PyErr_Restore(g_kept_type, g_kept_value, g_kept_tb);
    g_kept_type = g_kept_value = g_kept_tb = nullptr;
}

void drop_kept_error() noexcept {
    Py_CLEAR(g_kept_type);
    Py_CLEAR(g_kept_value);
    Py_CLEAR(g_kept_tb);
}

/// The pending exception gets `committed = True`: it came once the call's work was final.
void mark_committed() noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && PyObject_SetAttrString(value, "committed", Py_True) != 0) PyErr_Clear();
    if (value && tb) PyException_SetTraceback(value, tb);
    PyErr_Restore(type, value, tb);
}

}  // namespace

SigintDeferred::SigintDeferred(bool stops) {
    if (g_depth > 0) return;
    auto& s = state();
    // Both calls run the handlers of signals already pending: an error from them is a
    // Ctrl-C that arrived before the write began, raised before anything is written.
    PyObject* prev = PyObject_CallOneArg(s.signal_getsignal, s.sigint);
    if (!prev) raise_pending();
    // Only a handler set from Python can be put back; SIG_IGN and SIG_DFL need no deferring.
    if (!PyCallable_Check(prev)) {
        Py_DECREF(prev);
        return;
    }
    // Cleared before the recorder goes in: signal.signal runs pending handlers, the
    // recorder among them, so a Ctrl-C already on its way is recorded, not lost.
    g_seen = 0;
    PyObject* r =
        PyObject_CallFunctionObjArgs(s.signal_signal, s.sigint, s.sigint_recorder, nullptr);
    if (!r) {
        Py_DECREF(prev);
        // ValueError: not the main thread, where no handler can be set.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) raise_pending();
        PyErr_Clear();
        return;
    }
    Py_DECREF(r);
    previous_ = prev;
    ++g_depth;
    g_thread = PyThread_get_thread_ident();
    g_take_back = stops && prev == s.default_int_handler;
}

bool SigintDeferred::restore() noexcept {
    if (!previous_) return false;
    PyObject* saved_type = nullptr;
    PyObject *saved_value = nullptr, *saved_tb = nullptr;
    PyErr_Fetch(&saved_type, &saved_value, &saved_tb);
    // signal.signal runs the handlers of pending signals first and changes nothing when one
    // raises: that error is kept, and the handler put back on the second try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        PyObject* r =
            PyObject_CallFunctionObjArgs(state().signal_signal, state().sigint, previous_, nullptr);
        if (r) {
            Py_DECREF(r);
            break;
        }
        keep_pending_error();
    }
    PyErr_Restore(saved_type, saved_value, saved_tb);
    Py_CLEAR(previous_);
    --g_depth;
    g_take_back = false;
    return g_seen.exchange(0) != 0;
}

SigintDeferred::~SigintDeferred() {
    if (!previous_) return;
    // The guarded code raised: its exception is the one reported, and a Ctrl-C that arrived
    // follows right after it (the call, having failed, left nothing in the file).
    const bool seen = restore();
    drop_kept_error();
    if (seen) PyErr_SetInterrupt();
}

void SigintDeferred::finish(bool committed) {
    if (!previous_) return;
    if (restore()) PyErr_SetInterrupt();  // raised by the handler now back in place
    if (g_kept_type) {
        restore_kept_error();
    } else if (PyErr_CheckSignals() == 0) {  // also takes one that came as the handler went back
        return;
    }
    if (committed) mark_committed();
    raise_pending();
}

bool sigint_deferred() { return g_depth > 0 && PyThread_get_thread_ident() == g_thread; }

bool interrupt_arrived() noexcept {
    if (PyErr_CheckSignals() != 0) keep_pending_error();  // runs the recorder for a pending one
    // A Ctrl-C held back for a call on the main thread is not another thread's to take.
    return g_kept_type || (g_take_back && sigint_deferred() && g_seen.load() != 0);
}

void raise_interruption() {
    if (!interrupt_arrived()) return;
    if (g_kept_type) {
        restore_kept_error();
        raise_pending();
    }
    if (g_take_back && sigint_deferred() && g_seen.exchange(0) != 0) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        raise_pending();
    }
}

void init_sigint() {
    state().sigint_recorder = keep(nb::cpp_function([](nb::handle, nb::handle) { g_seen = 1; },
                                                    nb::arg("signum"), nb::arg("frame").none()));
}

}  // namespace zizozova::bind
