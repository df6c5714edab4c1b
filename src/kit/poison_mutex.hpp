#pragma once
// A mutex around a value that is marked poisoned when a guard is released while
// an exception unwinds through it: the value may be half-changed, so every later
// lock attempt is refused with the same sentence.
#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace kit {

inline constexpr const char* kPoisonedLockMessage = "poisoned lock: another task failed inside";

template <typename T>
class PoisonMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_at_entry_(other.exceptions_at_entry_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() { release(); }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

        // Unlocks early; the guard is empty afterwards.
        void release() {
            if (!owner_) return;
            if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_.store(true);
            owner_ = nullptr;
            lock_.unlock();
        }

    private:
        friend class PoisonMutex;
        Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}
        PoisonMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    template <typename... Args>
    explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

    // The guard, or kPoisonedLockMessage when a holder failed inside.
    std::expected<Guard, std::string> lock() {
        std::unique_lock<std::mutex> l(mutex_);
        if (poisoned_.load()) return std::unexpected(std::string(kPoisonedLockMessage));
        return Guard(this, std::move(l));
    }

    bool is_poisoned() const { return poisoned_.load(); }
    // For tests: marks the mutex as if a holder had failed.
    void poison() { poisoned_.store(true); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace kit
