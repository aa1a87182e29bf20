// Random values for the networking code, all drawn from the operating system's cryptographically strong source
// (through libcrypto's process-wide generator, which is thread-safe and needs no lock of ours).
// If the source fails, these functions throw RandomSourceError ("unable to source randomness"): there is no
// fallback and no retry.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace vask::common::random {

class RandomSourceError : public std::runtime_error {
public:
    RandomSourceError() : std::runtime_error("unable to source randomness") {}
};

// Fills the buffer with random bytes.
void fill(std::span<std::uint8_t> out);

std::uint32_t next_u32();
std::uint64_t next_u64();

// A fraction in [0, 1], both ends included: a random 32-bit integer rounded to the nearest float, times 2^-32.
float unit_f32();

// A new client id: 37 characters, six upper-case hexadecimal groups of 8-4-4-4-4-8 digits joined by "-".
std::string client_uid();

// The client id of this process: made by the first caller, the same text for every later call.
const std::string& process_client_uid();

}  // namespace vask::common::random
