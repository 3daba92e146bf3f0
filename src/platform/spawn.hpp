#pragma once

#include <string>
#include <vector>

namespace bc {

// Starts a program with an argument vector (never through a shell) and does not wait for it.
// argv[0] is the program, looked up in PATH when it has no "/". The child gets its own session,
// the default signal mask and dispositions, stdin from /dev/null, and none of our descriptors
// beyond stdout and stderr. Answers 0 when the program was started, else an errno value.
// Children that have ended are reaped on later calls, so none stays a zombie for long.
int spawnDetached(const std::vector<std::string>& argv);

// The program file `name` stands for: itself when it contains "/", else the first match in
// PATH; only an executable regular file counts. Empty when there is none.
std::string findProgram(const std::string& name);

} // namespace bc
