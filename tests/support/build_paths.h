// Where this build put its binaries, and where its source tree is.
#pragma once

#include <string>

namespace vt::test {

/// The built service binary.
std::string serviceBinary();

/// The built platform simulator.
std::string platformSimBinary();

/// A file of the source tree, named by its path from the tree's root ("packaging/help.txt").
std::string sourceFile(const std::string& path);

}  // namespace vt::test
