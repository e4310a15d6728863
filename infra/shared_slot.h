// A shared value that one thread replaces while others read it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace infra {

/// Holds a std::shared_ptr that readers copy and a writer replaces. The mutex is held for the
/// copy or the swap alone; a replaced value is released outside it, by its last holder.
///
/// (libstdc++ 12's std::atomic<std::shared_ptr> guards its pointer with a lock bit in the
/// reference count that ThreadSanitizer does not see, so every load beside a store is reported
/// as a race; a plain mutex is as cheap at these rates and checked.)
template <class T>
class SharedSlot {
  public:
    explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
    SharedSlot(const SharedSlot&) = delete;
    SharedSlot& operator=(const SharedSlot&) = delete;

    std::shared_ptr<T> load() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    /// Puts `next` in place and returns the value it replaced.
    std::shared_ptr<T> exchange(std::shared_ptr<T> next) {
        std::lock_guard lock(mu_);
        value_.swap(next);
        return next;
    }
    void store(std::shared_ptr<T> next) { (void)exchange(std::move(next)); }

  private:
    mutable std::mutex mu_;
    std::shared_ptr<T> value_;
};

}  // namespace infra
