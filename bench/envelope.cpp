// What the handler's envelope check costs for a cloud request with a 256 KiB body of each
// shape: the whole message parsed into a tree under the parse budget (the old way), against
// the body read in place and only the rest parsed (parseEnvelope).
//
//   kobu-bench-envelope [rounds]    prints per shape:
//     shape=<name> bytes=<message> tree_us=<median> envelope_us=<median> ratio=<tree/envelope>
//
// Rounds of the two ways alternate, so that both meet the same load; each round times enough
// calls for about 20 ms of the process's CPU time. The figures are medians, in microseconds
// of CPU per message. Memory is counted as in the daemon.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "BodyShapes.h"
#include "server/MessageHandler.h"
#include "util/Json.h"
#include "util/JsonMemory.h"
#include "util/JsonTreeScan.h"

namespace {

using namespace kobu::bench;

volatile std::size_t sink = 0;

void parseWholeTree(const std::string& text) {
    const kobu::ParseBudget budget(kobu::ParseMemoryLimit);
    const kobu::JsonPtr tree(cJSON_ParseWithOpts(text.c_str(), nullptr, false));
    sink = sink + (tree != nullptr && !budget.exceeded() ? 1 : 0);
}

void parseEnvelopeOnly(const std::string& text) {
    const kobu::ParsedMessage parsed = kobu::parseEnvelope(text, "body", kobu::ParseMemoryLimit);
    sink = sink + (parsed.tree != nullptr ? 1 : 0);
}

template <typename Parse>
double secondsFor(long calls, const std::string& text, Parse parse) {
    const std::clock_t start = std::clock();
    for (long i = 0; i < calls; ++i) {
        parse(text);
    }
    return cpuSecondsSince(start);
}

// Calls per round, so that a round of the slower way lasts about 20 ms.
long callsPerRound(const std::string& text) {
    long calls = 1;
    while (secondsFor(calls, text, parseWholeTree) < 0.02) {
        calls *= 2;
    }
    return calls;
}

}  // namespace

int main(int argc, char* argv[]) {
    kobu::installJsonMemoryAccounting();
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    for (const auto& [shape, body] : bodyShapes()) {
        const std::string text = message(body);
        const kobu::ParsedMessage check = kobu::parseEnvelope(text, "body", kobu::ParseMemoryLimit);
        if (!check.tree || !cJSON_IsNull(cJSON_GetObjectItem(check.tree.get(), "body"))) {
            std::fprintf(stderr, "%s: the envelope was not parsed with the body left out\n", shape);
            return 1;
        }
        const long calls = callsPerRound(text);
        std::vector<double> tree;
        std::vector<double> envelope;
        for (int round = 0; round < rounds; ++round) {
            tree.push_back(secondsFor(calls, text, parseWholeTree) / static_cast<double>(calls) * 1e6);
            envelope.push_back(secondsFor(calls, text, parseEnvelopeOnly) / static_cast<double>(calls) * 1e6);
        }
        const double treeMedian = medianOf(tree);
        const double envelopeMedian = medianOf(envelope);
        std::printf("shape=%s bytes=%zu tree_us=%.1f envelope_us=%.1f ratio=%.1f\n", shape, text.size(), treeMedian,
                    envelopeMedian, treeMedian / envelopeMedian);
    }
    return 0;
}
