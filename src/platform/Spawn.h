#pragma once
// Starting programs in the background.

#include <string>
#include <vector>

namespace kobu::platform {

// The folder that holds the running program's executable; empty when unknown.
std::string executableDirectory();

// Starts `program` with `args` in the background, detached from the caller's session,
// with its standard streams on the null device and the caller's environment. It is not
// the caller's child any more once this returns, so it outlives the caller and leaves
// no zombie. False with `error` set when it could not be started.
bool startDetachedProcess(const std::string& program, const std::vector<std::string>& args, std::string& error);

}  // namespace kobu::platform
