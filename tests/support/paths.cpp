// Where the build put the interposer.
#include "tests/support/support.h"

namespace support {

std::string SeamPath() { return SUPPORT_SEAM_PATH; }

}  // namespace support
