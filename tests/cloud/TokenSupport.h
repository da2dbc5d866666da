#pragma once
// Unsigned credentials for the tests of the audience claim; no server needed.

#include <string>

namespace kobu::test {

std::string base64UrlEncode(const std::string& bytes);
// A credential of three segments whose payload is `payloadJson`; never verified.
std::string makeToken(const std::string& payloadJson);

}  // namespace kobu::test
