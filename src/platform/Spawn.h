#pragma once
// Starting programs in the background.

#include <memory>
#include <optional>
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

// A program started by startDetachedProcess, watched while this object lives, so that a
// program that ends at once is known at once, with its exit code. Destroying the object
// only stops the watching: the program runs on, no child of the caller (no zombie stays).
// One thread uses an object at a time.
class StartedProgram {
public:
    StartedProgram();
    ~StartedProgram();
    StartedProgram(StartedProgram&&) noexcept;
    StartedProgram& operator=(StartedProgram&&) noexcept;

    // Waits up to `timeoutMilliseconds` for the program to end: its exit code (128 + n for
    // a signal n) once it has ended; nullopt while it runs, or when it cannot be watched.
    std::optional<int> waitForExit(int timeoutMilliseconds);

    struct Watch;  // each system's own

private:
    friend bool startDetachedProcess(const std::string&, const std::vector<std::string>&,
                                     const EnvironmentChanges&, StartedProgram&, std::string&);
    std::unique_ptr<Watch> watch_;
};

// Starts `program` with `args` in the background, detached from the caller's session,
// with its standard streams on the null device and the caller's environment with
// `changes` applied (the caller's own environment is left alone, so any thread may call
// this). The program inherits no other descriptor or handle of the caller: a file the
// caller holds open (or locked) is not held by the program. False with `error` set when
// it could not be started; otherwise `started` watches it.
bool startDetachedProcess(const std::string& program, const std::vector<std::string>& args,
                          const EnvironmentChanges& changes, StartedProgram& started, std::string& error);

}  // namespace kobu::platform
