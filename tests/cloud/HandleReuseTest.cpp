// Easy handles are kept between requests: a request carried by a handle that has carried
// others sends its own body, credential and header lines and nothing of theirs, whatever
// became of the request before it.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "CloudTestSupport.h"
#include "http/CurlManager.h"
#include "support/TestSupport.h"
#include "util/AudienceClaim.h"

namespace kobu {
namespace {

using namespace std::chrono_literals;
using test::HandAnsweredService;

const std::string contactFailure = "[KOBU3007]: Failed to reach the cloud service: ";

// What the service does with a request.
enum class Answer {
    Ok,         // answers 200 with a body of its own
    Garbled,    // answers bytes that are no HTTP answer: the transfer fails
    Silent,     // never answers: the transfer ends at the transfer limit
    Cancelled,  // the request's group is cancelled once the service has read it
};

struct Step {
    std::string token;
    std::string body;
    std::string path;
    Answer answer = Answer::Ok;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
    std::chrono::milliseconds transferLimit{0};  // 0: the transport's own
};

struct Seen {
    std::string failure;
    long status = 0;
    std::string body;
};

class OutcomeLog {
public:
    OutcomeCallback callback() {
        return [this](HttpOutcome& outcome) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back({outcome.failure, outcome.status, outcome.body});
        };
    }
    std::optional<Seen> waitFor(std::size_t index) {
        std::optional<Seen> found;
        test::waitFor(
            [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                if (seen_.size() > index) {
                    found = seen_[index];
                }
                return found.has_value();
            },
            20s);
        return found;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_.size();
    }

private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

// The body sits inside a larger text, as a tool's message holds it: only its span may go.
std::shared_ptr<const RequestPayload> payloadOf(const std::string& body) {
    auto payload = std::make_shared<RequestPayload>();
    payload->text = R"({"action":"cloudRequest","body":)" + body + R"(,"cookie":"c"})";
    payload->bodyOffset = payload->text.find(body, 30);
    payload->bodyLength = body.size();
    return payload;
}

std::vector<std::string> headerLines(const std::string& raw) {
    std::vector<std::string> lines;
    const std::size_t headEnd = raw.find("\r\n\r\n");
    std::size_t start = raw.find("\r\n") + 2;
    while (start < headEnd) {
        const std::size_t end = raw.find("\r\n", start);
        lines.push_back(raw.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The lines the transport writes itself, in order; the Request-id's value is fresh each
// time, so only its name is compared.
std::vector<std::string> expectedHeaders(const Step& step, const std::string& region) {
    std::vector<std::string> lines = {"Content-Type: application/json", "Accept: application/json", "Request-id:"};
    if (!region.empty()) {
        lines.push_back("x-customer-region: " + region);
    }
    lines.push_back("Authorization: Bearer " + step.token);
    return lines;
}

std::vector<std::string> transportHeaders(const std::string& raw) {
    std::vector<std::string> lines;
    for (const std::string& line : headerLines(raw)) {
        if (line.rfind("Host:", 0) == 0 || line.rfind("Content-Length:", 0) == 0) {
            continue;
        }
        lines.push_back(line.rfind("Request-id: ", 0) == 0 ? "Request-id:" : line);
    }
    return lines;
}

void expectOnTheWire(const Step& step, const std::string& region, const std::string& raw) {
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "POST " + step.path + " HTTP/1.1");
    EXPECT_EQ(transportHeaders(raw), expectedHeaders(step, region)) << raw;
    EXPECT_NE(raw.find("\r\nContent-Length: " + std::to_string(step.body.size()) + "\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), step.body);
}

std::string okAnswer(std::size_t index) {
    const std::string body = "{\"answer\":" + std::to_string(index) + "}";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Sends the case's steps one after the other on one transport, each once the handle of
// the step before is idle again, so every step reuses the first step's handle.
void runSteps(const Case& c) {
    std::optional<test::ScopedTimeLimits> limits;
    if (c.transferLimit.count() > 0) {
        limits.emplace(TestTimeLimits{.transferLimit = c.transferLimit});
    }
    HandAnsweredService service;
    ASSERT_TRUE(service.listening());
    CurlManager manager;
    OutcomeLog log;
    std::size_t answered = 0;
    constexpr std::uint64_t group = 7;
    for (std::size_t index = 0; index < c.steps.size(); ++index) {
        const Step& step = c.steps[index];
        SCOPED_TRACE("step " + std::to_string(index));
        manager.submit(HttpRequest{service.url(step.path), step.token, -1, payloadOf(step.body), group, nullptr},
                       log.callback());
        ASSERT_TRUE(service.acceptConnection(10s));
        const auto raw = service.readRequest(10s);
        ASSERT_TRUE(raw.has_value());
        expectOnTheWire(step, audienceClaim(step.token), *raw);

        if (step.answer == Answer::Cancelled) {
            manager.cancelGroup(group);
            EXPECT_TRUE(service.waitForClose(10s));
        } else {
            if (step.answer == Answer::Ok) {
                ASSERT_TRUE(service.send(okAnswer(index)));
            } else if (step.answer == Answer::Garbled) {
                ASSERT_TRUE(service.send("not an answer\r\n\r\n"));
            }
            const auto seen = log.waitFor(answered++);
            ASSERT_TRUE(seen.has_value());
            if (step.answer == Answer::Ok) {
                EXPECT_EQ(seen->failure, "");
                EXPECT_EQ(seen->status, 200);
                EXPECT_EQ(seen->body, "{\"answer\":" + std::to_string(index) + "}");
            } else if (step.answer == Answer::Silent) {
                EXPECT_EQ(seen->failure, contactFailure + "Request timed out");
            } else {
                EXPECT_EQ(seen->failure.rfind(contactFailure + "Error code: ", 0), 0u) << seen->failure;
                EXPECT_EQ(seen->status, 0);
            }
        }
        ASSERT_TRUE(test::waitFor([&] { return manager.handleCounts().idle == 1; }, 10s));
    }
    EXPECT_EQ(manager.handleCounts().made, 1u);
    EXPECT_EQ(log.count(), answered);
}

TEST(HandleReuseTest, AReusedHandleCarriesNothingOfTheRequestBefore) {
    const std::string longBody = R"({"text":")" + std::string(20000, 'x') + R"("})";
    const std::string euToken = test::makeToken(R"({"sub":"u1","aud":"eu-1"})");
    const std::string usToken = test::makeToken(R"({"sub":"u2","aud":"us-2"})");
    const std::string plainToken = test::makeToken(R"({"sub":"u3"})");
    const Case cases[] = {
        {"a long body, a short one, then none",
         {{euToken, longBody, "/v1/a"}, {euToken, R"({"n":1})", "/v1/b"}, {euToken, "", "/v1/c"}}},
        {"a new credential each time, with and without a region",
         {{euToken, R"({"n":1})", "/v1/a"},
          {plainToken, R"({"n":2})", "/v1/a"},
          {usToken, R"({"n":3})", "/v1/a"},
          {"", R"({"n":4})", "/v1/a"}}},
        {"a failed transfer, then one answered",
         {{euToken, longBody, "/v1/fails", Answer::Garbled}, {plainToken, R"({"n":2})", "/v1/ok"}}},
        {"a timed-out transfer, then one answered",
         {{euToken, longBody, "/v1/slow", Answer::Silent}, {usToken, "", "/v1/ok"}},
         2000ms},
        {"a cancelled transfer, then one answered",
         {{euToken, longBody, "/v1/gone", Answer::Cancelled}, {plainToken, R"({"n":2})", "/v1/ok"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runSteps(c);
    }
}

}  // namespace
}  // namespace kobu
