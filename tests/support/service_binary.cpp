// The built binary's path, given by the build to this file alone: a path of the build folder
// on the command line of every test would make each clone compile every test anew.
#include "tests/support/support.h"

namespace vt::test {

std::string serviceBinary() {
    return VT_SERVICE_BINARY;
}

}  // namespace vt::test
