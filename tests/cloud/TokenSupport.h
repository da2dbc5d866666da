#pragma once
// Credentials for the cloud tests: unsigned ones for the audience claim (no server
// needed), and what the daemon says when it finds none.

#include <string>

namespace kobu::test {

std::string base64UrlEncode(const std::string& bytes);
// A credential of three segments whose payload is `payloadJson`; never verified.
std::string makeToken(const std::string& payloadJson);

inline const std::string credentialMissingText =
    "[KOBU2143]: Please set ZEF_KOB_BEARER_TOKEN environment variable or use zeflogin";

}  // namespace kobu::test
