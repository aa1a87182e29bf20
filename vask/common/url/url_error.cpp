#include "vask/common/url/url_error.h"

namespace vask::common::url {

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
    return "invalid URL";
}

}  // namespace vask::common::url
