// UrlError: why a text is not a URL. Each kind is one of the failures of the URL parsing rules that web browsers
// follow, and its text is that failure's well-known name ("host-missing", "port-out-of-range", ...), so a user
// can look it up.
#pragma once

#include <string>

namespace vask::common::url {

struct UrlError {
    enum class Kind {
        MissingSchemeNonRelativeUrl,  // no "scheme:" at the start
        HostMissing,                  // a special scheme, or credentials or a port, without a host
        PortOutOfRange,               // a port above 65535
        PortInvalid,                  // a port with a character other than a digit
        DomainToAscii,                // a domain that does not convert to ASCII (bad IDN label or Punycode, empty)
        DomainInvalidCodePoint,       // a domain with a forbidden character ("exa#mple", "a%20b")
        HostInvalidCodePoint,         // an opaque host (non-special scheme) with a forbidden character
        Ipv4TooManyParts,             // a host that ends in a number with more than four dot-separated parts
        Ipv4NonNumericPart,           // a host that ends in a number with a part that is not a number
        Ipv4OutOfRangePart,           // an IPv4 part too large for its place
        Ipv6Unclosed,                 // "[" without the closing "]"
        Ipv6InvalidCompression,       // an address that starts with a single ":"
        Ipv6TooManyPieces,            // more than eight pieces
        Ipv6MultipleCompression,      // "::" twice
        Ipv6InvalidCodePoint,         // a character other than a hex digit, ":" or ".", or an early end
        Ipv6TooFewPieces,             // fewer than eight pieces without "::"
        Ipv4InIpv6TooManyPieces,      // an embedded IPv4 address after more than six pieces
        Ipv4InIpv6InvalidCodePoint,   // an embedded IPv4 part that is empty, not a number or has a leading 0
        Ipv4InIpv6OutOfRangePart,     // an embedded IPv4 part above 255
        Ipv4InIpv6TooFewParts,        // an embedded IPv4 address with fewer than four parts
    };
    Kind kind = Kind::MissingSchemeNonRelativeUrl;

    // The failure's name: "missing-scheme-non-relative-URL", "host-missing", "port-out-of-range", "port-invalid",
    // "domain-to-ASCII", "domain-invalid-code-point", "host-invalid-code-point", "IPv4-too-many-parts",
    // "IPv4-non-numeric-part", "IPv4-out-of-range-part", "IPv6-unclosed", "IPv6-invalid-compression",
    // "IPv6-too-many-pieces", "IPv6-multiple-compression", "IPv6-invalid-code-point", "IPv6-too-few-pieces",
    // "IPv4-in-IPv6-too-many-pieces", "IPv4-in-IPv6-invalid-code-point", "IPv4-in-IPv6-out-of-range-part" or
    // "IPv4-in-IPv6-too-few-parts".
    const char* name() const;
    std::string to_string() const { return name(); }

    // The failure as a user reads it after "invalid gateway URL: ", one of ten texts shared with other clients of
    // the room service: "empty host", "invalid international domain name", "invalid port number", "invalid IPv4
    // address", "invalid IPv6 address", "invalid domain character", "relative URL without a base", "relative URL
    // with a cannot-be-a-base base", "a cannot-be-a-base URL doesn’t have a host to set" (a typographic
    // apostrophe) and "URLs more than 4 GB are not supported". Several kinds share a text (every IPv6 failure is
    // "invalid IPv6 address"). The last three texts have no kind here: this parser takes no base URL, sets no
    // host on a parsed URL and reads any length.
    const char* reason() const;

    friend bool operator==(const UrlError&, const UrlError&) = default;
};

}  // namespace vask::common::url
