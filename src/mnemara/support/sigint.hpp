// Ctrl-C held back while the database writes: a recorder stands in for the SIGINT handler on
// the main thread, the call asks at its safe points whether a Ctrl-C arrived, and the one
// that arrived is raised once the call is whole, saying whether the call's work is final.
#pragma once

#include <nanobind/nanobind.h>

namespace zizozova::bind {

namespace nb = nanobind;

/// Holds back SIGINT on the main thread for its life, so that a Ctrl-C cannot be lost inside
/// h5py's clean-up code or leave a half-written operation. Nested ones do nothing: the
/// outermost decides. A call ends by finish(); when the guarded code raises, a Ctrl-C that
/// arrived meanwhile is raised right after its exception. `stops`: the call may stop at its
/// safe points (interrupt_arrived); false holds every Ctrl-C until the call is whole.
class SigintDeferred {
public:
    explicit SigintDeferred(bool stops = true);
    SigintDeferred(const SigintDeferred&) = delete;
    SigintDeferred& operator=(const SigintDeferred&) = delete;
    ~SigintDeferred();
    /// The call is whole: the handler goes back, and a Ctrl-C that arrived (or arrives
    /// now) is raised from it. `committed`: the call's work is final (in the file, or the
    /// file closed), and the exception says so as its attribute `committed = True`.
    void finish(bool committed);

private:
    bool restore() noexcept;
    PyObject* previous_ = nullptr;
};

/// Whether a SigintDeferred holds Ctrl-C back on this thread now.
bool sigint_deferred();

/// The one check of "did a Ctrl-C arrive" for a call that can still stop: runs the handlers
/// of signals still pending (the recorder among them) and tells whether the call should
/// stop here, either for a Ctrl-C held back from Python's own handler (which raises
/// KeyboardInterrupt) or for another handler's error, kept for raise_interruption(). A
/// Ctrl-C held back from a handler of the caller's own is not a reason to stop: that
/// handler runs when the call is whole. Never raises; the pager may ask it mid-commit.
bool interrupt_arrived() noexcept;

/// Stops the call if interrupt_arrived() says so: raises the kept error, else
/// KeyboardInterrupt, which the call then no longer holds back. Returns otherwise.
void raise_interruption();

/// Installs the recorder; once, at import.
void init_sigint();

}  // namespace zizozova::bind
