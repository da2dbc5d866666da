#pragma once
// Cloud request messages around a 256 KiB body of each shape the benchmarks compare, and
// the CPU-time arithmetic of their rounds. Shared by the benchmark tools; one thread.

#include <algorithm>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace kobu::bench {

inline constexpr std::size_t bodyBytes = 256 * 1024;

inline std::string longString() {
    std::string body = "\"";
    const std::string words = "the quick brown fox jumps over the lazy dog; 0123456789 ";
    while (body.size() < bodyBytes - 1) {
        body += words;
    }
    body.resize(bodyBytes - 1);
    return body + "\"";
}

inline std::string manyEscapes() {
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
inline std::string deepObject() {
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

inline std::string numbers() {
    std::string body = "[";
    for (int i = 0; body.size() < bodyBytes - 32; ++i) {
        body += (i > 0 ? "," : "") + std::to_string(i * 7919 % 100003) + (i % 3 == 0 ? ".25e-3" : "");
    }
    return body + "]";
}

// An array of small records, the common shape of an answer to a listing.
inline std::string records() {
    std::string body = "[";
    for (int i = 0; body.size() < bodyBytes - 128; ++i) {
        body += (i > 0 ? "," : "") + std::string(R"({"id":)") + std::to_string(i) +
                R"(,"name":"item \"no.\" )" + std::to_string(i) + R"(","tags":["a","b"],"ok":true})";
    }
    return body + "]";
}

inline std::string message(const std::string& body) {
    return R"({"id":7,"method":"cloudRequest","params":{"method":"POST"},"body":)" + body + R"(,"path":"/v1/items"})";
}

// The shapes by name, each the whole body of a message.
inline std::vector<std::pair<const char*, std::string>> bodyShapes() {
    return {{"string", longString()}, {"escapes", manyEscapes()}, {"deep-object", deepObject()},
            {"numbers", numbers()},   {"records", records()}};
}

inline double cpuSecondsSince(std::clock_t start) {
    return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

inline double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}


}  // namespace kobu::bench
