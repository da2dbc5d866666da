#pragma once
// A real daemon process on a free port with its own log file, for tests that talk to it
// over TCP.

#include "support/LoopbackSocket.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace kobu::test {

class DaemonProcess {
public:
    explicit DaemonProcess(std::vector<std::string> args = {}, std::string level = "debug",
                           std::uint16_t port = freeLoopbackPort())
        : port_(port), args_(std::move(args)), level_(std::move(level)) {}

    // Starts the process; true once it accepts connections.
    bool start() {
        process_ = startDaemonProcess(args_, environment());
        return waitFor([this] { return portAcceptsConnections(port_) || !process_->running(); },
                       std::chrono::seconds(30)) &&
               process_->running();
    }

    EnvOverrides environment() const {
        const char* portVariable = isUserMode() ? "ZEF_KOB_DAEMON_USER_PORT" : "ZEF_KOB_DAEMON_PORT";
        EnvOverrides env{{"ZEF_KOB_DAEMON_LOG_FILE", logPath()},
                         {"ZEF_KOB_DAEMON_LOG_LEVEL", level_},
                         {"ZEF_KOB_DAEMON_PORT", std::nullopt},
                         {"ZEF_KOB_DAEMON_USER_PORT", std::nullopt}};
        env[portVariable] = std::to_string(port_);
        for (const auto& [name, value] : extraEnvironment_) {
            env[name] = value;
        }
        return env;
    }

    // Further settings for the process, applied by start().
    void setEnvironment(const EnvOverrides& extra) { extraEnvironment_ = extra; }
    void addEnvironment(const EnvOverrides& extra) {
        for (const auto& [name, value] : extra) {
            extraEnvironment_[name] = value;
        }
    }
    // A variable for the next start(): a value sets it, nullopt removes it.
    void setVariable(const std::string& name, std::optional<std::string> value) {
        extraEnvironment_[name] = std::move(value);
    }

    std::uint16_t port() const { return port_; }
    std::string logPath() const { return dir_.file("daemon.log"); }
    ChildProcess& process() { return *process_; }
    std::vector<std::string> logLines() const { return readLines(logPath()); }

    // True when a line matching `pattern` shows up in the log within `timeout`.
    bool waitForLogLine(const std::string& pattern, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        const std::regex expression(pattern);
        return waitFor(
            [&] {
                for (const auto& line : logLines()) {
                    if (std::regex_search(line, expression)) {
                        return true;
                    }
                }
                return false;
            },
            timeout);
    }

    std::size_t countLogLines(const std::string& pattern) const {
        const std::regex expression(pattern);
        std::size_t count = 0;
        for (const auto& line : logLines()) {
            count += std::regex_search(line, expression) ? 1 : 0;
        }
        return count;
    }

    // Sends one message on a fresh connection and gives the reply (nullopt: none in time).
    std::optional<std::string> exchange(const std::string& message,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        LoopbackSocket client = LoopbackSocket::connectRetrying(port_);
        if (!client.sendFrame(message)) {
            return std::nullopt;
        }
        return client.readFrame(timeout);
    }

private:
    bool isUserMode() const { return !args_.empty() && args_[0] == "--user-mode"; }

    TempDir dir_;
    std::uint16_t port_;
    std::vector<std::string> args_;
    std::string level_;
    EnvOverrides extraEnvironment_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace kobu::test
