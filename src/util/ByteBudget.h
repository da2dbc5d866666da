#pragma once
// A bound on bytes held for work in flight, shared by threads: whoever takes bytes gives
// them back, and a taker that would pass the bound is refused instead of waiting.
// Lock-free; every member may be called from any thread.

#include <atomic>
#include <cstddef>
#include <utility>

namespace kobu {

class ByteBudget {
public:
    explicit ByteBudget(std::size_t limitBytes) : limit_(limitBytes) {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    // False, and nothing taken, when `bytes` more would pass the bound.
    bool tryTake(std::size_t bytes) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ - used) {
                return false;
            }
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    void give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// Bytes taken from a budget and given back when the hold ends. Move-only; one owner.
class BudgetHold {
public:
    BudgetHold() = default;
    explicit BudgetHold(ByteBudget* budget) : budget_(budget) {}
    ~BudgetHold() { reset(); }
    BudgetHold(BudgetHold&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    BudgetHold& operator=(BudgetHold&& other) noexcept {
        if (this != &other) {
            reset();
            budget_ = std::exchange(other.budget_, nullptr);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    BudgetHold(const BudgetHold&) = delete;
    BudgetHold& operator=(const BudgetHold&) = delete;

    // Takes `bytes` more; always true without a budget.
    bool grow(std::size_t bytes) {
        if (budget_ != nullptr && !budget_->tryTake(bytes)) {
            return false;
        }
        bytes_ += bytes;
        return true;
    }
    std::size_t bytes() const { return bytes_; }
    void reset() {
        if (budget_ != nullptr && bytes_ > 0) {
            budget_->give(bytes_);
        }
        bytes_ = 0;
    }

private:
    ByteBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace kobu
