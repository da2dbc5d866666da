// The transport opens the HTTP library on its worker when the first request arrives:
// requests that arrive meanwhile wait for it, and a library that cannot be opened fails
// every request with the start failure.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "CloudTestSupport.h"
#include "http/CurlManager.h"
#include "support/LogCapture.h"

namespace kobu {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::OutcomeCollector;

const std::string startFailure = JEM("[KOBU3000]: Failed to initialize HTTP transport submodule");

// Holds the worker inside its opener until the test lets it go on, then opens the real
// library or fails. The opener is a plain function, so the gate is the file's own.
struct OpeningGate {
    std::mutex mutex;
    std::condition_variable changed;
    int entries = 0;
    bool entered = false;
    bool released = false;
    bool fail = false;

    void reset(bool failOpening) {
        std::lock_guard<std::mutex> lock(mutex);
        entered = released = false;
        entries = 0;
        fail = failOpening;
    }
    int timesEntered() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
    bool waitUntilEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
} gate;

const CurlLibrary* gatedOpener(std::string& failure) {
    std::unique_lock<std::mutex> lock(gate.mutex);
    ++gate.entries;
    gate.entered = true;
    gate.changed.notify_all();
    gate.changed.wait(lock, [] { return gate.released; });
    if (gate.fail) {
        failure = "withheld by the test";
        return nullptr;
    }
    lock.unlock();
    return openCurlLibrary(failure);
}

void startEchoServer(HttpTestServer& server) {
    server.routes().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body, "application/json");
    });
    ASSERT_TRUE(server.start());
}

TEST(LibraryOpeningTest, RequestsQueuedWhileTheLibraryOpensAreSentOnceItIsOpen) {
    HttpTestServer server;
    startEchoServer(server);
    gate.reset(false);
    CurlManager manager({}, gatedOpener);
    OutcomeCollector collector;
    int slots[3] = {};
    const auto send = [&](int i) {
        manager.addRequest(server.url("http", "/echo"), "token", i, "{\"n\":" + std::to_string(i) + "}",
                           collector.callback(), &slots[i]);
    };
    send(0);
    ASSERT_TRUE(gate.waitUntilEntered());
    send(1);
    send(2);
    // The worker is still inside the opener: nothing can have been sent or answered.
    EXPECT_TRUE(collector.outcomes().empty());
    gate.release();
    ASSERT_TRUE(collector.waitForCount(3, 30s));
    for (const auto& outcome : collector.outcomes()) {
        const auto index = static_cast<const int*>(outcome.userData) - slots;
        EXPECT_EQ(outcome.response, "{\"n\":" + std::to_string(index) + "}");
        EXPECT_EQ(outcome.curlError, "");
    }
    // Once open, a request is set up by its caller and answered as usual.
    manager.addRequest(server.url("http", "/echo"), "token", 3, "{\"n\":3}", collector.callback(), nullptr);
    ASSERT_TRUE(collector.waitForCount(4, 30s));
    EXPECT_EQ(collector.outcomes().back().response, "{\"n\":3}");
}

TEST(LibraryOpeningTest, LibraryThatCannotBeOpenedFailsEveryRequestWithTheStartFailure) {
    gate.reset(true);
    CurlManager manager({}, gatedOpener);
    OutcomeCollector collector;
    manager.addRequest("http://127.0.0.1:9/", "token", 0, "{}", collector.callback(), nullptr);
    ASSERT_TRUE(gate.waitUntilEntered());
    manager.addRequest("http://127.0.0.1:9/", "token", 1, "{}", collector.callback(), nullptr);
    gate.release();
    ASSERT_TRUE(collector.waitForCount(2, 30s));
    // After the failure a request is refused before submit returns, on the caller's thread.
    manager.addRequest("http://127.0.0.1:9/", "token", 2, "{}", collector.callback(), nullptr);
    const auto outcomes = collector.outcomes();
    ASSERT_EQ(outcomes.size(), 3u);
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.curlError, startFailure);
        EXPECT_EQ(outcome.response, "");
    }
    EXPECT_EQ(outcomes[2].thread, std::this_thread::get_id());
}

// Destruction promises that no request left without an answer when it begins gets a
// callback. The opener is held until the destructor has begun (its entry line is written),
// so no request can have been sent before.
TEST(LibraryOpeningTest, DestructionWhileTheLibraryOpensFreesQueuedRequestsWithoutCallbacks) {
    test::LogCapture log("trace");
    gate.reset(false);
    std::atomic<int> callbacks{0};
    auto manager = std::make_unique<CurlManager>(std::string(), gatedOpener);
    const auto send = [&] {
        manager->addRequest(
            "http://127.0.0.1:9/", "token", 0, "{}",
            [&](const std::string&, const std::string&, const std::string&, const void*) { ++callbacks; }, nullptr);
    };
    send();
    ASSERT_TRUE(gate.waitUntilEntered());
    send();
    std::thread destroyer([&] { manager.reset(); });
    EXPECT_TRUE(log.waitForLine("~CurlManager", 30s));
    gate.release();
    destroyer.join();
    EXPECT_EQ(callbacks.load(), 0);
}

TEST(LibraryOpeningTest, TransportThatCarriesNoRequestNeverOpensTheLibrary) {
    gate.reset(false);
    gate.release();
    { CurlManager manager({}, gatedOpener); }
    EXPECT_EQ(gate.timesEntered(), 0);
}

}  // namespace
}  // namespace kobu
