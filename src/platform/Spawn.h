#pragma once
// Starting programs in the background.

#include <string>
#include <utility>
#include <vector>

namespace kobu::platform {

// The folder that holds the running program's executable; empty when unknown.
std::string executableDirectory();

// The program `name` in the folder of the running program, else the first in the folders
// of PATH; empty when neither holds it. Windows adds ".exe" to a name without one.
std::string findProgram(const std::string& name);

// Variables set for a started program on top of the caller's environment.
using EnvironmentChanges = std::vector<std::pair<std::string, std::string>>;

// Starts `program` with `args` in the background, detached from the caller's session,
// with its standard streams on the null device and the caller's environment with
// `changes` applied (the caller's own environment is left alone, so any thread may call
// this). It is not the caller's child any more once this returns, so it outlives the
// caller and leaves no zombie. False with `error` set when it could not be started.
bool startDetachedProcess(const std::string& program, const std::vector<std::string>& args,
                          const EnvironmentChanges& changes, std::string& error);

}  // namespace kobu::platform
