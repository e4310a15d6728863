// The built binary's path, given by the build to this file alone: a path of the build folder
// on every test's command line would change it in each clone, and the compiler cache's direct
// lookup keys on the command line.
#include "tests/support/support.h"

namespace vt::test {

std::string serviceBinary() {
    return VT_SERVICE_BINARY;
}

}  // namespace vt::test
