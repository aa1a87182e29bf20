/*
 * Maps each UrlError kind to two texts with plain switches: name() gives the failure's own name,
 * and reason() folds kinds into the shorter texts a user reads, so several kinds share one reason.
 * Each returns a string literal that lives for the whole program.
 */
#include "vask/common/url/url_error.h"

namespace vask::common::url {

// Every kind has its own case here, spelled with the letter case of the browser rules ("IPv4",
// "URL").
const char* UrlError::name() const {
    switch (kind) {
        case Kind::MissingSchemeNonRelativeUrl: return "missing-scheme-non-relative-URL";
        case Kind::HostMissing: return "host-missing";
        case Kind::PortOutOfRange: return "port-out-of-range";
        case Kind::PortInvalid: return "port-invalid";
        case Kind::DomainToAscii: return "domain-to-ASCII";
        case Kind::DomainInvalidCodePoint: return "domain-invalid-code-point";
        case Kind::HostInvalidCodePoint: return "host-invalid-code-point";
        case Kind::Ipv4TooManyParts: return "IPv4-too-many-parts";
        case Kind::Ipv4NonNumericPart: return "IPv4-non-numeric-part";
        case Kind::Ipv4OutOfRangePart: return "IPv4-out-of-range-part";
        case Kind::Ipv6Unclosed: return "IPv6-unclosed";
        case Kind::Ipv6InvalidCompression: return "IPv6-invalid-compression";
        case Kind::Ipv6TooManyPieces: return "IPv6-too-many-pieces";
        case Kind::Ipv6MultipleCompression: return "IPv6-multiple-compression";
        case Kind::Ipv6InvalidCodePoint: return "IPv6-invalid-code-point";
        case Kind::Ipv6TooFewPieces: return "IPv6-too-few-pieces";
        case Kind::Ipv4InIpv6TooManyPieces: return "IPv4-in-IPv6-too-many-pieces";
        case Kind::Ipv4InIpv6InvalidCodePoint: return "IPv4-in-IPv6-invalid-code-point";
        case Kind::Ipv4InIpv6OutOfRangePart: return "IPv4-in-IPv6-out-of-range-part";
        case Kind::Ipv4InIpv6TooFewParts: return "IPv4-in-IPv6-too-few-parts";
    }
    // Reached only by a value outside the listed kinds, such as one made by a cast, which gets a
    // generic text instead of a name.
    return "invalid URL";
}

// Both port failures give "invalid port number", the three IPv4 failures "invalid IPv4 address",
// and all ten IPv6 and embedded-IPv4 failures "invalid IPv6 address".
const char* UrlError::reason() const {
    switch (kind) {
        case Kind::MissingSchemeNonRelativeUrl: return "relative URL without a base";
        case Kind::HostMissing: return "empty host";
        case Kind::PortOutOfRange:
        case Kind::PortInvalid: return "invalid port number";
        case Kind::DomainToAscii: return "invalid international domain name";
        case Kind::DomainInvalidCodePoint:
        case Kind::HostInvalidCodePoint: return "invalid domain character";
        case Kind::Ipv4TooManyParts:
        case Kind::Ipv4NonNumericPart:
        case Kind::Ipv4OutOfRangePart: return "invalid IPv4 address";
        case Kind::Ipv6Unclosed:
        case Kind::Ipv6InvalidCompression:
        case Kind::Ipv6TooManyPieces:
        case Kind::Ipv6MultipleCompression:
        case Kind::Ipv6InvalidCodePoint:
        case Kind::Ipv6TooFewPieces:
        case Kind::Ipv4InIpv6TooManyPieces:
        case Kind::Ipv4InIpv6InvalidCodePoint:
        case Kind::Ipv4InIpv6OutOfRangePart:
        case Kind::Ipv4InIpv6TooFewParts: return "invalid IPv6 address";
    }
    // A value outside the enumerators gets the same text as MissingSchemeNonRelativeUrl, the kind
    // a default UrlError holds.
    return "relative URL without a base";
}

}  // namespace vask::common::url
