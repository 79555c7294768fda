#pragma once
// A mutex-guarded value that marks itself poisoned when an exception leaves while it is held;
// every later lock then fails, so a half-changed value is never used.
#include <exception>
#include <mutex>
#include <utility>

#include "utils/result.hpp"

namespace pelmo {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    class Lock {
    public:
        Lock(Guarded& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Lock(Lock&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // The held value, or the poisoned-lock description.
    Result<Lock> lock() {
        Lock held(*this);
        if (poisoned_) return make_error(kPoisonedLock);
        return Result<Lock>(std::move(held));
    }

    bool poisoned() const {
        std::lock_guard guard(mutex_);
        return poisoned_;
    }
    // For tests: poison as a failed holder would.
    void poison() {
        std::lock_guard guard(mutex_);
        poisoned_ = true;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
    bool poisoned_ = false;  // written and read only under mutex_
};

}  // namespace pelmo
