/*
 * Replaces cJSON's allocator with one that stores each block's size in a header, so that a
 * thread-local budget can count bytes on allocation and give them back on free. ParseBudget
 * switches counting on for its thread and off again when it ends.
 */
#include "util/JsonMemory.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace kobu {

namespace {

// Keeps the block that follows aligned for any type cJSON stores in it.
constexpr std::size_t HeaderSize = alignof(std::max_align_t);

struct ThreadBudget {
    bool active = false;
    bool exceeded = false;
    std::size_t limit = 0;
    std::size_t used = 0;
};

thread_local ThreadBudget budget;
std::atomic<bool> installed{false};

void* countedAllocate(std::size_t size) {
    if (budget.active) {
        // The second test keeps the first subtraction from wrapping; a refusal is remembered in
        // `exceeded` so the caller can tell a budget failure from any other parse failure.
        if (size > budget.limit - budget.used || budget.used > budget.limit) {
            budget.exceeded = true;
            return nullptr;
        }
    }
    auto* block = static_cast<unsigned char*>(std::malloc(HeaderSize + size));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, &size, sizeof size);
    if (budget.active) {
        budget.used += size;
    }
    return block + HeaderSize;
}

void countedFree(void* pointer) {
    if (pointer == nullptr) {
        return;
    }
    auto* block = static_cast<unsigned char*>(pointer) - HeaderSize;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    if (budget.active) {
        // Clamped at zero, since a block allocated before the budget began is freed with a size
        // the budget never counted.
        budget.used -= size < budget.used ? size : budget.used;
    }
    std::free(block);
}

}  // namespace

void installJsonMemoryAccounting() {
    if (installed.exchange(true)) {
        return;
    }
    cJSON_Hooks hooks{countedAllocate, countedFree};
    cJSON_InitHooks(&hooks);
}

bool jsonMemoryAccountingInstalled() { return installed.load(); }

// This replaces whatever the thread's budget held, so budgets on one thread do not nest: the first
// one to end switches counting off.
ParseBudget::ParseBudget(std::size_t limitBytes) { budget = ThreadBudget{true, false, limitBytes, 0}; }

ParseBudget::~ParseBudget() { budget = ThreadBudget{}; }

bool ParseBudget::exceeded() const { return budget.exceeded; }

std::size_t ParseBudget::used() const { return budget.used; }

}  // namespace kobu
