/*
 * Takes VASKORA_SEED as a decimal number, or joins two random_device draws into the upper and
 * lower halves of 64 bits, and prints the seed before returning it.
 */
#include <cstdlib>
#include <iostream>
#include <random>

#include "tests/support/support.h"

namespace support {

std::uint64_t TestSeed() {
    std::uint64_t seed = 0;
    const char* text = std::getenv("VASKORA_SEED");
    if (text != nullptr && *text != '\0') {
        seed = std::strtoull(text, nullptr, 10);
    } else {
        seed = (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
    }
    std::cout << "VASKORA_SEED=" << seed << " (set it to replay this run)" << std::endl;
    return seed;
}

}  // namespace support
