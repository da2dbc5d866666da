#pragma once
// Counting cJSON's allocations, so that parsing one client message can be held to a
// memory budget: a parse tree may cost forty times its text, and a client must not be
// able to make the daemon allocate that much.
//
// installJsonMemoryAccounting() routes every cJSON allocation of the process through a
// small header that records its size. It must run before cJSON allocates anything and
// before any second thread exists (the entry point's first statement); memory cJSON
// allocated earlier would be freed wrongly. Without it, budgets are not enforced.
//
// A ParseBudget is per thread: while it lives, cJSON allocations made on that thread count
// against it, and one that would pass it fails, so the parse fails.

#include <cstddef>

namespace kobu {

void installJsonMemoryAccounting();
bool jsonMemoryAccountingInstalled();

class ParseBudget {
public:
    explicit ParseBudget(std::size_t limitBytes);
    ~ParseBudget();
    ParseBudget(const ParseBudget&) = delete;
    ParseBudget& operator=(const ParseBudget&) = delete;

    // True when an allocation was refused while the budget was active.
    bool exceeded() const;
    // Bytes held by allocations made under the budget and not freed yet.
    std::size_t used() const;
};

}  // namespace kobu
