/*
 * Decodes Punycode with the standard parameters below. The ASCII code points before the last '-'
 * are copied first; each variable-length base-36 number after it then adds to a running value that
 * yields both a code point and its insert position, and adapt recomputes the bias after each one.
 * Every addition and multiplication is checked against the uint32 range before it happens, so
 * oversized input fails instead of wrapping, and results that are surrogates or above 0x10FFFF are
 * rejected.
 */
#include "vask/common/url/punycode.h"

#include <cstdint>
#include <limits>

namespace vask::common::url {
namespace {

constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 128;
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// The digit value of c, or kBase when c is not a digit.
std::uint32_t digit_of(char c) {
    // Letters map to 0–25 in either case and digits to 26–35, so 'a' is 0 and '0' is 26.
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0') + 26;
    if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
    return kBase;
}

std::uint32_t adapt(std::uint32_t delta, std::uint32_t num_points, bool first_time) {
    // The first delta is damped far harder (divided by 700) than later ones (divided by 2);
    // adapt(287, 3, true) therefore gives 0.
    delta = first_time ? delta / kDamp : delta / 2;
    delta += delta / num_points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

}  // namespace

std::optional<std::u32string> punycode_decode(std::string_view text) {
    std::u32string out;
    // The basic code points come before the last delimiter, if there is one.
    std::size_t basic = 0;
    const auto last_dash = text.rfind('-');
    if (last_dash != std::string_view::npos) basic = last_dash;
    for (std::size_t j = 0; j < basic; ++j) {
        const auto c = static_cast<unsigned char>(text[j]);
        if (c >= 0x80) return std::nullopt;
        out += static_cast<char32_t>(c);
    }

    std::uint32_t n = kInitialN;
    std::uint32_t i = 0;
    std::uint32_t bias = kInitialBias;
    // Skips the delimiter itself; with no basic part, decoding starts at the first byte.
    std::size_t in = basic > 0 ? basic + 1 : 0;
    while (in < text.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (in >= text.size()) return std::nullopt;
            const std::uint32_t digit = digit_of(text[in++]);
            if (digit >= kBase) return std::nullopt;
            // Guards i += digit * w, and the check below guards w *= kBase - t, so neither can
            // wrap.
            if (digit > (kMax - i) / w) return std::nullopt;
            i += digit * w;
            const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
            if (digit < t) break;
            if (w > kMax / (kBase - t)) return std::nullopt;
            w *= kBase - t;
        }
        // Trace for "fa-hia": "hia" reads i = 7 + 8*35 = 287; count 3 gives n = 128 + 95 = 0xDF
        // and insert position 2, so the result is "faß".
        const auto count = static_cast<std::uint32_t>(out.size() + 1);
        bias = adapt(i - old_i, count, old_i == 0);
        if (i / count > kMax - n) return std::nullopt;
        n += i / count;
        i %= count;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

}  // namespace vask::common::url
