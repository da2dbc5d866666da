// How fast a cloud request's members are found in its message text: the message carries a
// 256 KiB body of one shape, and the lookup finds the "path" member after it, so the whole
// body is skipped once per call, as the handler skips it.
//
//   kobu-bench-members [rounds]     prints per shape: shape=<name> bytes=<message> mbps=<median> min=<...> max=<...>
//
// Each round times enough calls for about 20 ms of the process's CPU time (not wall time: on
// a shared machine the wall clock mostly measures the other work); the figures are the
// median, the slowest and the fastest round, in MB/s (10^6 bytes) of message text per
// second of CPU.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "BodyShapes.h"
#include "util/JsonSpan.h"

namespace {

using namespace kobu::bench;

// Keeps the calls from being left out.
volatile std::size_t sink = 0;

}  // namespace

int main(int argc, char* argv[]) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    for (const auto& [shape, body] : bodyShapes()) {
        const std::string text = message(body);
        const auto found = kobu::findMemberValue(text, "path");
        if (!found || *found != "\"/v1/items\"") {
            std::fprintf(stderr, "%s: the path member was not found\n", shape);
            return 1;
        }
        // Calls per round, so that a round lasts about 20 ms.
        long calls = 1;
        double seconds = 0;
        while (seconds < 0.02) {
            calls *= 2;
            const std::clock_t start = std::clock();
            for (long i = 0; i < calls; ++i) {
                sink = sink + kobu::findMemberValue(text, "path")->size();
            }
            seconds = cpuSecondsSince(start);
        }
        std::vector<double> rates;
        for (int round = 0; round < rounds; ++round) {
            const std::clock_t start = std::clock();
            for (long i = 0; i < calls; ++i) {
                sink = sink + kobu::findMemberValue(text, "path")->size();
            }
            const double spent = cpuSecondsSince(start);
            rates.push_back(static_cast<double>(text.size()) * static_cast<double>(calls) / spent / 1e6);
        }
        std::printf("shape=%s bytes=%zu mbps=%.0f min=%.0f max=%.0f\n", shape, text.size(), medianOf(rates),
                    *std::min_element(rates.begin(), rates.end()), *std::max_element(rates.begin(), rates.end()));
    }
    return 0;
}
