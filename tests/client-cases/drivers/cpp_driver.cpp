// The C++ library's driver for the table of client cases (see ../README.md): one
// kobu::Client for all steps, one JSON line per step on standard output. It links the
// library alone; cJSON reads the input here, as a test program may.

#include <kobu/Client.h>

#include <cjson/cJSON.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <iostream>
#include <iterator>
#include <memory>
#include <string>

namespace {

struct JsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Compact text of an item, freed with cJSON_free, or empty text when printing fails.
std::string printed(const cJSON* item) {
    const std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(item), cJSON_free);
    return text ? std::string(text.get()) : std::string();
}

// endl flushes, so each line goes out as soon as its step ends rather than when the program exits.
void writeLine(const cJSON* line) { std::cout << printed(line) << std::endl; }

const cJSON* member(const cJSON* object, const char* name) { return cJSON_GetObjectItemCaseSensitive(object, name); }

// Any number member, cut to a whole int32, or `otherwise` when it is missing or not a number. It
// also reads the port.
std::int32_t milliseconds(const cJSON* object, const char* name, std::int32_t otherwise) {
    const cJSON* item = member(object, name);
    return cJSON_IsNumber(item) ? static_cast<std::int32_t>(item->valuedouble) : otherwise;
}

// An option missing from "options" keeps ClientOptions' own timeouts, and false or empty for the
// rest. The port comes from the input's top level, not from "options". Notices come out as
// {"notice":...} lines mixed with the step lines.
kobu::ClientOptions optionsOf(const cJSON* input) {
    const cJSON* options = member(input, "options");
    kobu::ClientOptions result;
    result.port = static_cast<std::uint16_t>(milliseconds(input, "port", 0));
    result.startDaemon = cJSON_IsTrue(member(options, "start"));
    const cJSON* daemon = member(options, "daemon");
    result.daemonPath = cJSON_IsString(daemon) ? daemon->valuestring : "";
    result.timeoutMs = milliseconds(options, "timeoutMs", result.timeoutMs);
    result.startTimeoutMs = milliseconds(options, "startTimeoutMs", result.startTimeoutMs);
    result.restartOnMismatch = cJSON_IsTrue(member(options, "restartOnMismatch"));
    result.userMode = cJSON_IsTrue(member(options, "userMode"));
    result.notice = [](const std::string& text) {
        Json line(cJSON_CreateObject());
        cJSON_AddStringToObject(line.get(), "notice", text.c_str());
        writeLine(line.get());
    };
    return result;
}

// The step's line: the reply as the daemon sent it, or the failure with its code.
void report(const kobu::Result& result) {
    Json line(cJSON_CreateObject());
    cJSON_AddBoolToObject(line.get(), "ok", result.ok());
    if (!result.ok()) {
        // No status means no reply came back, so the failure is reported as the transport's.
        cJSON_AddStringToObject(line.get(), "kind", result.status.empty() ? "transport" : "reply");
        cJSON_AddStringToObject(line.get(), "code", result.code.c_str());
        cJSON_AddStringToObject(line.get(), "message", result.message.c_str());
    }
    if (!result.status.empty()) {
        // The reply is added raw, so it appears exactly as the daemon's text, not parsed and
        // printed again.
        cJSON_AddItemToObject(line.get(), "reply", cJSON_CreateRaw(result.reply.c_str()));
    }
    writeLine(line.get());
}

kobu::Result perform(kobu::Client& client, const cJSON* step) {
    const std::string call = cJSON_IsString(member(step, "call")) ? member(step, "call")->valuestring : "";
    if (call == "request") {
        const cJSON* message = member(step, "message");
        // A string message is sent byte for byte. Any other value is sent as its compact print, so
        // a case may write the message as JSON.
        const std::string text = cJSON_IsString(message) ? message->valuestring : printed(message);
        return client.request(text, milliseconds(step, "timeoutMs", 0));
    }
    if (call == "status") {
        return client.status();
    }
    if (call == "stop") {
        return client.stop();
    }
    // close and unknown calls get results built here. close gets status "ok" and reply "{}". An
    // unknown call gets no status, which report shows as a transport failure with an empty code.
    kobu::Result closed;
    if (call == "close") {
        client.close();
        closed.status = "ok";
        closed.reply = "{}";
    } else {
        closed.code = "";
        closed.message = "unknown call " + call;
    }
    return closed;
}

}  // namespace

int main() {
    const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const Json input(cJSON_Parse(text.c_str()));
    if (!cJSON_IsObject(input.get())) {
        std::cerr << "cpp_driver: the input is not a JSON object\n";
        return 1;
    }
    // Open as a tool would open a file: inheritable, unless the library keeps it from the daemon.
    int held = -1;
    const cJSON* holdFile = member(input.get(), "holdFile");
    if (cJSON_IsString(holdFile)) {
        // The file is opened without O_CLOEXEC and locked exclusively. It stays held through every
        // step until after client.close().
        held = ::open(holdFile->valuestring, O_RDWR | O_CREAT | O_APPEND, 0600);
        if (held < 0 || ::flock(held, LOCK_EX) != 0) {
            std::cerr << "cpp_driver: cannot hold " << holdFile->valuestring << "\n";
            return 1;
        }
    }
    kobu::Client client(optionsOf(input.get()));
    const cJSON* step = nullptr;
    // Each step prints one result line, and a missing "steps" runs none.
    cJSON_ArrayForEach(step, member(input.get(), "steps")) {
        report(perform(client, step));
    }
    client.close();
    if (held >= 0) {
        ::close(held);
    }
    return 0;
}
