// PoisoningMutex: a blocking mutex that is never taken again once an exception has escaped while it was held,
// since the state it guards may then be half changed. Taking a poisoned mutex throws LockPoisoned, which the
// callers treat as a broken invariant.
#pragma once

#include <exception>
#include <mutex>
#include <stdexcept>

namespace uxo::crypto {

struct LockPoisoned : std::logic_error {
    LockPoisoned() : std::logic_error("lock poisoned") {}
};

class PoisoningMutex {
public:
    // Holds the mutex for one scope; poisons it when the scope is left by an exception.
    class Guard {
    public:
        explicit Guard(PoisoningMutex& m) : mutex_(m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {
            if (mutex_.poisoned_) throw LockPoisoned();
        }
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_) mutex_.poisoned_ = true;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        PoisoningMutex& mutex_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // Runs f() with the mutex held and returns its result.
    template <class F>
    decltype(auto) run(F&& f) {
        Guard guard(*this);
        return f();
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
};

}  // namespace uxo::crypto
