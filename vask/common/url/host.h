// The host of a URL: parsing the text between the authority's credentials and its port into a domain, an IPv4
// address (including the short and hex/octal forms such as "0x7f.1"), an IPv6 address, an opaque host (schemes
// that are not special) or the empty host, and the canonical text of each.
#pragma once

#include <string>
#include <string_view>

#include "vask/common/result.h"
#include "vask/common/url/url_error.h"

namespace vask::common::url {

enum class HostKind {
    None,    // the URL has no host ("mailto:x", "sc:/path")
    Domain,  // an ASCII lower-case domain name ("example.com")
    Ipv4,    // "127.0.0.1"
    Ipv6,    // "[::1]", compressed, lower-case hex
    Opaque,  // the host of a scheme that is not special, percent-encoded as written ("Host%20A")
    Empty,   // an empty host ("file:///x", "sc://")
};

struct Host {
    HostKind kind = HostKind::None;
    std::string text;  // the host's canonical text; IPv6 in brackets

    friend bool operator==(const Host&, const Host&) = default;
};

// Parses a host as it appears in a URL. With `opaque` (schemes that are not special) only an IPv6 address in
// brackets is interpreted; anything else is kept as an opaque host. Otherwise the text is percent-decoded and
// must be an IPv6 address in brackets, an IPv4 address (when its last dot-separated part is a number once
// converted) or a domain. The domain is converted to its ASCII form as a whole, the way browsers do
// (domain_to_ascii: "fa\u00DF" becomes "xn--fa-hia", "\uFF21\u3002com" becomes "a.com", an "xn--" label is held
// to the rules of the label it stands for), so that every spelling of one name gets the one answer; a failed
// conversion fails with DomainToAscii, and a converted name with a character no host may hold ("%", "<", a
// control) with DomainInvalidCodePoint.
Result<Host, UrlError> parse_host(std::string_view input, bool opaque);

}  // namespace vask::common::url
