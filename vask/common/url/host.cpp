/*
 * Parses a URL host into its kind and serialised text: a bracketed IPv6 address, an opaque host
 * when the caller asks for one, or a domain. A domain is percent-decoded, converted to ASCII,
 * checked for forbidden code points and then, if its last part is a number, read as an IPv4
 * address instead. The IPv4 and IPv6 helpers parse to integers and serialise back, so equal
 * addresses always give the same text. Each failure returns a UrlError whose kind names the step
 * that failed.
 */
#include "vask/common/url/host.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vask/common/url/domain_to_ascii.h"
#include "vask/common/url/percent_encoding.h"

namespace vask::common::url {
namespace {

using Kind = UrlError::Kind;

Err<UrlError> failure(Kind k) { return Err<UrlError>{UrlError{k}}; }

bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_code_point(unsigned char c) {
    // On top of the host list, a domain may not hold control characters, '%' or DEL.
    return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

// Always returns at least one part: "" gives one empty part and "a." gives "a" and an empty part,
// so callers may take back().
std::vector<std::string_view> split_on_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// IPv4

// Above every limit an IPv4 part is compared with (256^4), so that longer numbers can saturate here.
constexpr std::uint64_t kIpv4Saturated = std::uint64_t{1} << 40;

// One dot-separated part: decimal, "0x"/"0X" hexadecimal or "0"-prefixed octal; "0x" alone is 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    // An empty part is not a number, so "1..2" fails in parse_ipv4.
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : s) {
        unsigned digit;
        if (is_ascii_digit(c)) {
            digit = static_cast<unsigned>(c - '0');
        } else if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = static_cast<unsigned>(hex_value(c));
        } else {
            return std::nullopt;
        }
        if (digit >= radix) return std::nullopt;
        value = value * radix + digit;
        // Clamping keeps a long string of digits from overflowing; the saturated value still fails
        // every range check, whose limits are at most 2^32.
        if (value > kIpv4Saturated) value = kIpv4Saturated;
    }
    return value;
}

// Whether a domain is to be read as an IPv4 address: its last part (ignoring one trailing dot) is decimal digits
// or a hexadecimal number.
bool ends_in_a_number(std::string_view s) {
    auto parts = split_on_dots(s);
    // One trailing dot is ignored, so "1.2.3.4." ends in "4"; a name of nothing but "" or "." does
    // not end in a number.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last) all_digits = all_digits && is_ascii_digit(c);
        // All-digit parts count even when invalid octal: "a.09" is taken as IPv4 and then fails
        // there, rather than staying a domain.
        if (all_digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t, UrlError> parse_ipv4(std::string_view s) {
    auto parts = split_on_dots(s);
    // Only one trailing empty part is dropped; any other empty part fails as non-numeric.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return failure(Kind::Ipv4TooManyParts);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return failure(Kind::Ipv4NonNumericPart);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return failure(Kind::Ipv4OutOfRangePart);
    }
    const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit) return failure(Kind::Ipv4OutOfRangePart);
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    // Bytes are written from the most significant, in dotted-decimal order.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift > 0) out += '.';
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// IPv6

using Ipv6 = std::array<std::uint16_t, 8>;

Result<Ipv6, UrlError> parse_ipv6(std::string_view input) {
    Ipv6 address{};
    int piece = 0;
    // `piece` is the index of the next piece to fill; `compress` is where "::" stood, or -1.
    int compress = -1;
    std::size_t p = 0;
    const auto c = [&]() -> int { return p < input.size() ? static_cast<unsigned char>(input[p]) : -1; };

    // A leading colon must be the first half of "::"; a single ':' at the start fails.
    if (c() == ':') {
        if (p + 1 >= input.size() || input[p + 1] != ':') return failure(Kind::Ipv6InvalidCompression);
        p += 2;
        ++piece;
        compress = piece;
    }
    while (c() != -1) {
        if (piece == 8) return failure(Kind::Ipv6TooManyPieces);
        if (c() == ':') {
            if (compress != -1) return failure(Kind::Ipv6MultipleCompression);
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four hex digits are taken; a fifth is left over and fails as an invalid code
        // point below.
        while (length < 4 && c() != -1 && is_ascii_hex_digit(static_cast<char>(c()))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(c())));
            ++p;
            ++length;
        }
        if (c() == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) return failure(Kind::Ipv4InIpv6InvalidCodePoint);
            // The digits just read as hex are read again as the first IPv4 number.
            p -= length;
            // The IPv4 part needs two free pieces, so it may start at piece 6 at the latest.
            if (piece > 6) return failure(Kind::Ipv4InIpv6TooManyPieces);
            int numbers_seen = 0;
            while (c() != -1) {
                int part = -1;
                if (numbers_seen > 0) {
                    if (c() == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return failure(Kind::Ipv4InIpv6InvalidCodePoint);
                    }
                }
                if (!is_ascii_digit(c())) return failure(Kind::Ipv4InIpv6InvalidCodePoint);
                while (is_ascii_digit(c())) {
                    const int digit = c() - '0';
                    // `part` is -1 before any digit; a digit after a leading zero fails, so "01"
                    // is refused.
                    if (part == -1) {
                        part = digit;
                    } else if (part == 0) {
                        return failure(Kind::Ipv4InIpv6InvalidCodePoint);
                    } else {
                        part = part * 10 + digit;
                    }
                    if (part > 255) return failure(Kind::Ipv4InIpv6OutOfRangePart);
                    ++p;
                }
                // Two numbers fill one 16-bit piece: the first ends in its high byte, the second
                // in its low byte.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return failure(Kind::Ipv4InIpv6TooFewParts);
            // The IPv4 part must end the input, so the outer loop stops here.
            break;
        }
        if (c() == ':') {
            ++p;
            // A colon right at the end, as in "1:", fails.
            if (c() == -1) return failure(Kind::Ipv6InvalidCodePoint);
        } else if (c() != -1) {
            return failure(Kind::Ipv6InvalidCodePoint);
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // The pieces after "::" are moved to the end: "1::2" leaves compress 2 and piece 3, so
    // address[2] is swapped into address[7], giving 1,0,0,0,0,0,0,2.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return failure(Kind::Ipv6TooFewPieces);
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& address) {
    // The first longest run of two or more zero pieces is written as "::".
    int compress = -1;
    // Starting at 1 means a single zero piece is never written as "::".
    int longest = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        // The strict comparison keeps the first of several equally long runs.
        if (j - i > longest) {
            longest = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == compress) {
            // At index 0 both colons are written here; elsewhere the colon after the preceding
            // piece supplies the first, as in "1::".
            out += i == 0 ? "::" : ":";
            i += longest - 1;
            continue;
        }
        const unsigned v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (v >> shift) & 0xF;
            // Leading zero digits are dropped, and shift 0 still writes a piece of 0 as "0".
            if (nibble != 0 || started || shift == 0) {
                out += kHex[nibble];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Opaque hosts

Result<Host, UrlError> parse_opaque_host(std::string_view input) {
    std::string out;
    // Every character is checked before any is encoded; '%' is allowed here, unlike in a domain.
    for (char c : input) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return failure(Kind::HostInvalidCodePoint);
    }
    for (char c : input) append_encoded(out, static_cast<unsigned char>(c), EncodeSet::C0Control);
    // An empty opaque host is allowed and yields the Empty kind, whereas an empty domain fails
    // below.
    if (out.empty()) return Host{HostKind::Empty, {}};
    return Host{HostKind::Opaque, std::move(out)};
}

}  // namespace

Result<Host, UrlError> parse_host(std::string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        // "[" alone fails here; "[]" reaches the parser and fails with too few pieces.
        if (input.size() < 2 || input.back() != ']') return failure(Kind::Ipv6Unclosed);
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return Err<UrlError>{address.error()};
        return Host{HostKind::Ipv6, "[" + serialize_ipv6(*address) + "]"};
    }
    // Opaque parsing comes after the bracket check, so a bracketed IPv6 address is parsed the same
    // in both modes.
    if (opaque) return parse_opaque_host(input);
    if (input.empty()) return failure(Kind::HostMissing);

    // Decoding comes first, so "%41" reaches the conversion as "A" and ends as "a".
    std::string domain = percent_decode(input);
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return Err<UrlError>{ascii.error()};
    // The conversion leaves characters such as '%', '<' or NUL in place, so they are refused here,
    // including any that came from percent-decoding.
    for (char c : *ascii) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return failure(Kind::DomainInvalidCodePoint);
    }
    // The number check runs on the converted name, so full-width digits, already mapped to ASCII
    // ones, are read as IPv4 too.
    if (ends_in_a_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address) return Err<UrlError>{address.error()};
        return Host{HostKind::Ipv4, serialize_ipv4(*address)};
    }
    return Host{HostKind::Domain, std::move(*ascii)};
}

}  // namespace vask::common::url
