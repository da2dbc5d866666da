// What looking up the credential costs each cloud request while the login file stays as
// it is: one status query of the file, side by side with a bare stat() of the same file.
//
//   kobu-bench-credential [calls]     prints: credential_ns=<per call> stat_ns=<per call> ratio=<...> reads=<file reads>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "server/CredentialSource.h"

namespace {

double nanosecondsPerCall(long calls, const auto& call) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) {
        call();
    }
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / static_cast<double>(calls);
}

}  // namespace

int main(int argc, char* argv[]) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 200000;
    char folder[] = "/tmp/kobu-bench-credential-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string file = std::string(folder) + "/config.json";
    std::ofstream(file) << R"({"token":")" << std::string(1200, 't') << R"("})";
    ::setenv("ZEF_LOGIN_STORAGE_PATH", folder, 1);
    ::unsetenv("ZEF_KOB_BEARER_TOKEN");

    kobu::CredentialSource credentials;
    std::string token;
    std::string error;
    if (!credentials.current(token, error)) {
        std::fprintf(stderr, "no credential: %s\n", error.c_str());
        return 1;
    }
    const double perLookup = nanosecondsPerCall(calls, [&] { credentials.current(token, error); });
    struct stat status {};
    const double perStat = nanosecondsPerCall(calls, [&] { ::stat(file.c_str(), &status); });
    std::printf("credential_ns=%.0f stat_ns=%.0f ratio=%.2f reads=%llu\n", perLookup, perStat, perLookup / perStat,
                static_cast<unsigned long long>(credentials.loginFileReads()));
    std::remove(file.c_str());
    ::rmdir(folder);
    return 0;
}
