#include "uxo/crypto/utils.h"

#include "vask/common/msgpack/skip.h"

namespace uxo::crypto::utils {

// Counts complete top-level MessagePack values by skipping them in turn with the checked skipper;
// empty input gives zero, any skip error gives none.
std::optional<std::uint64_t> skip_values(std::span<const std::uint8_t> bytes) {
    namespace msgpack = vask::common::msgpack;
    msgpack::Checked rules;
    std::uint64_t position = 0;
    std::uint64_t count = 0;
    while (position < bytes.size()) {
        if (msgpack::skip_value(bytes, position, rules)) return std::nullopt;
        ++count;
    }
    return count;
}

}  // namespace uxo::crypto::utils
