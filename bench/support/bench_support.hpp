#pragma once

// What the benchmarks that compare against other tools share: a scratch folder, test data and
// running the other tool.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace bc::bench {

// A fresh folder /tmp/<stem>.XXXXXX; the program ends when none can be made.
std::filesystem::path makeScratchFolder(const std::string& stem);

// Fills `block` from a small linear congruential generator: data that does not compress, the
// same on every run for the same seed.
void fillPseudoRandom(std::span<char> block, unsigned& seed);

// An empty folder, with nothing of the previous run left to write back.
void emptyFolder(const std::filesystem::path& folder);

// Runs a program found on PATH and waits for it; true when it exited with 0.
bool runTool(std::vector<std::string> args);

} // namespace bc::bench
