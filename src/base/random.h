// Random names drawn from the cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

namespace tarnwell {

// `n` bytes from the cryptographic random source as 2n lower-case hexadecimal characters.
// Safe for concurrent use by multiple threads.
std::string randomHex(size_t n);

}  // namespace tarnwell
