#include "vask/common/url/domain_to_ascii.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace vask::common::url {
namespace {

using Kind = UrlError::Kind;

Err<UrlError> failure() { return Err<UrlError>{UrlError{Kind::DomainToAscii}}; }

// The library takes lengths as 32-bit integers. An ASCII name converts to one of its own length.
constexpr std::size_t kMaxLibraryLength = std::numeric_limits<std::int32_t>::max();
static_assert(2 * kMaxInternationalDomainLength + 16 <= kMaxLibraryLength);

// The checks browsers leave out: no limit on the length of a label or of the name, no hyphen rules, and empty
// labels ("a..b", the trailing dot of a rooted name) are kept.
constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The converter, opened once for the process: it holds no state between calls, so every thread shares it. It is
// never closed, since a conversion may still run while the process exits. None when the library cannot open it
// (its data missing), and then every name that needs converting is refused.
const UIDNA* converter() {
    static const UIDNA* const opened = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                      &status);
        return U_SUCCESS(status) ? idna : nullptr;
    }();
    return opened;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the name is ASCII and none of its labels starts with "xn--" in any letter case: then converting it
// only lower-cases it.
bool only_needs_lower_casing(std::string_view domain) {
    bool label_start = true;
    for (std::size_t i = 0; i < domain.size(); ++i) {
        const char c = domain[i];
        if (static_cast<unsigned char>(c) >= 0x80) return false;
        if (label_start && domain.size() - i >= 4 && ascii_lower(c) == 'x' && ascii_lower(domain[i + 1]) == 'n' &&
            domain[i + 2] == '-' && domain[i + 3] == '-') {
            return false;
        }
        label_start = c == '.';
    }
    return true;
}

// The name converted by the library, with the errors browsers leave out ignored.
Result<std::string, UrlError> convert(std::string_view domain) {
    const UIDNA* idna = converter();
    if (idna == nullptr) return failure();
    bool ascii = true;
    for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (domain.size() > (ascii ? kMaxLibraryLength : kMaxInternationalDomainLength)) return failure();
    const auto length = static_cast<std::int32_t>(domain.size());
    // Room for most names (every label gaining its "xn--" prefix); the library reports a longer result's size,
    // and the second call then has room for it.
    std::string out(std::min(2 * domain.size() + 16, kMaxLibraryLength), '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t written = uidna_nameToASCII_UTF8(idna, domain.data(), length, out.data(),
                                                  static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && written > 0) {
        out.resize(static_cast<std::size_t>(written));
        info = UIDNA_INFO_INITIALIZER;
        status = U_ZERO_ERROR;
        written = uidna_nameToASCII_UTF8(idna, domain.data(), length, out.data(),
                                         static_cast<std::int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0 || written < 0 ||
        static_cast<std::size_t>(written) > out.size()) {
        return failure();
    }
    out.resize(static_cast<std::size_t>(written));
    // Every label that passed the checks is written in ASCII; anything else would not be a host name.
    for (char c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) return failure();
    }
    return out;
}

}  // namespace

Result<std::string, UrlError> domain_to_ascii(std::string_view domain) {
    std::string out;
    if (only_needs_lower_casing(domain)) {
        out.reserve(domain.size());
        for (char c : domain) out += ascii_lower(c);
    } else {
        auto converted = convert(domain);
        if (!converted) return converted;
        out = std::move(*converted);
    }
    if (out.empty()) return failure();
    return out;
}

}  // namespace vask::common::url
