// A tool that reaches the KOBU daemon (starting it when none runs), checks a cookie, and
// shows how an error reply comes back.
#include <kobu/Client.h>

#include <iostream>

int main() {
    kobu::ClientOptions options;  // the daemon's own port; started on demand
    kobu::Client client(options);

    kobu::Result checked = client.request(R"({"action":"checkCookie","cookie":"example"})");
    if (!checked.ok()) {
        std::cerr << "tool: no answer from the daemon: " << checked.describe() << "\n";
        return 1;
    }
    // The reply's members are read through the result: no JSON library of the tool's own.
    std::cout << "checkCookie answered for cookie " << checked.text("cookie").value_or("?") << "\n";

    kobu::Result refused = client.request(R"({"action":"noSuchAction","cookie":"example-2"})");
    if (refused.status == "error") {
        std::cout << "error reply " << refused.code << ": " << refused.message << "\n";
        return refused.code == "KOBU2218" ? 0 : 1;
    }
    std::cerr << "tool: " << (refused.ok() ? "unexpected success" : refused.describe()) << "\n";
    return 1;
}
