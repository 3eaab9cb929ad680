// Where the build put the programs.
#include "tests/support/support.h"

namespace support {

std::string VaskoradPath() { return SUPPORT_VASKORAD_PATH; }
std::string OrvendPath() { return SUPPORT_ORVEND_PATH; }

}  // namespace support
