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

#include "util/JsonSpan.h"

namespace {

constexpr std::size_t bodyBytes = 256 * 1024;

std::string longString() {
    std::string body = "\"";
    const std::string words = "the quick brown fox jumps over the lazy dog; 0123456789 ";
    while (body.size() < bodyBytes - 1) {
        body += words;
    }
    body.resize(bodyBytes - 1);
    return body + "\"";
}

std::string manyEscapes() {
    std::string body = "\"";
    const std::string piece = R"(a\"b\\c\n\t\u00e9\\\"\/d )";
    while (body.size() < bodyBytes - 1) {
        body += piece;
    }
    // Cut between escapes so that the literal stays whole.
    body.resize(body.size() - body.size() % piece.size() + 1);
    return body + "\"";
}

// Members whose values are objects nested 200 deep, each holding a short string at the bottom.
std::string deepObject() {
    std::string body = "{";
    for (int member = 0; body.size() < bodyBytes - 4096; ++member) {
        body += (member > 0 ? ",\"m" : "\"m") + std::to_string(member) + "\":";
        for (int depth = 0; depth < 200; ++depth) {
            body += "{\"x\":";
        }
        body += "\"{[leaf]}\"";
        body += std::string(200, '}');
    }
    return body + "}";
}

std::string numbers() {
    std::string body = "[";
    for (int i = 0; body.size() < bodyBytes - 32; ++i) {
        body += (i > 0 ? "," : "") + std::to_string(i * 7919 % 100003) + (i % 3 == 0 ? ".25e-3" : "");
    }
    return body + "]";
}

// An array of small records, the common shape of an answer to a listing.
std::string records() {
    std::string body = "[";
    for (int i = 0; body.size() < bodyBytes - 128; ++i) {
        body += (i > 0 ? "," : "") + std::string(R"({"id":)") + std::to_string(i) +
                R"(,"name":"item \"no.\" )" + std::to_string(i) + R"(","tags":["a","b"],"ok":true})";
    }
    return body + "]";
}

std::string message(const std::string& body) {
    return R"({"id":7,"method":"cloudRequest","params":{"method":"POST"},"body":)" + body + R"(,"path":"/v1/items"})";
}

// Keeps the calls from being left out.
volatile std::size_t sink = 0;

double cpuSecondsSince(std::clock_t start) {
    return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char* argv[]) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const std::pair<const char*, std::string> shapes[] = {
        {"string", longString()}, {"escapes", manyEscapes()}, {"deep-object", deepObject()},
        {"numbers", numbers()},   {"records", records()},
    };
    for (const auto& [shape, body] : shapes) {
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
