// The paths of this build, given by the build to this file alone: a path of the build or source
// folder on a unit's command line changes it in each clone, and the compiler cache's direct
// lookup keys on the command line. This unit includes nothing heavy, so its miss costs little.
#include "tests/support/build_paths.h"

namespace vt::test {

std::string serviceBinary() {
    return VT_SERVICE_BINARY;
}

std::string platformSimBinary() {
    return VT_PLATFORM_SIM_BINARY;
}

std::string sourceFile(const std::string& path) {
    return std::string(VT_SOURCE_DIR) + "/" + path;
}

}  // namespace vt::test
