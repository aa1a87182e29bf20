// Url: an absolute URL parsed and written the way web browsers do, used for server addresses, the gateway address
// and the keys under which connections are shared.
//
// Parsing follows the URL parsing rules of web browsers for an absolute URL (there is no base URL): leading and
// trailing spaces and controls are dropped and tabs and newlines removed; the scheme is lower-cased; the special
// schemes (http, https, ws, wss, ftp, file) need a host, accept "\" as "/", drop their default port and parse
// their host as a domain or IP address; other schemes keep an opaque host and may have an opaque path
// ("mailto:x"). Paths lose their "." and ".." segments; characters outside each part's allowed set are
// percent-encoded as UTF-8 (input that is not UTF-8 is read with U+FFFD in place of each bad sequence); a domain
// with characters outside ASCII is written in its ASCII ("xn--") form, by ICU's UTS #46 conversion as browsers run
// it (see domain_to_ascii.h); the one difference from browsers is that a domain with characters outside ASCII
// may be at most 64 KiB long. href() is the URL's one canonical text: parsing it again gives the same URL.
//
// Besides the canonical port, a Url remembers the port its text named even when that port is the scheme's default
// (written_port: "https://h:443/" has none as port() but 443 as written_port()), so a service that listens on a
// port of its own by default is still reached at a port the text named explicitly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vask/common/result.h"
#include "vask/common/url/host.h"
#include "vask/common/url/url_error.h"

namespace vask::common::url {

// The default port of a special scheme (ftp 21, http 80, https 443, ws 80, wss 443), none for others and file.
std::optional<std::uint16_t> default_port_of(std::string_view scheme);

class Url {
public:
    // The URL that the text names, or the first failure met while reading it.
    static Result<Url, UrlError> parse(std::string_view text);

    // The canonical text, e.g. "https://user@example.com:8443/a/b?q#f".
    const std::string& href() const { return href_; }

    std::string_view scheme() const { return part(0, scheme_end_); }  // "https", lower case
    bool is_special() const;                                          // http, https, ws, wss, ftp or file
    // Percent-encoded as in href(); empty when absent.
    std::string_view username() const { return part(username_begin_, username_end_); }
    std::string_view password() const { return part(password_begin_, password_end_); }
    bool has_credentials() const { return username_end_ > username_begin_ || password_end_ > password_begin_; }

    HostKind host_kind() const { return host_kind_; }
    // The canonical host text (IPv6 in brackets); empty when there is none or it is the empty host.
    std::string_view host() const { return part(host_begin_, host_end_); }
    // The host as a name resolver takes it: the IPv6 address without its brackets, every other host as host().
    std::string_view host_unbracketed() const;

    // The port; none when the text named none or named the scheme's default port.
    std::optional<std::uint16_t> port() const { return port_; }
    // The port the text named, also when it is the scheme's default; none when it named none.
    std::optional<std::uint16_t> written_port() const { return written_port_; }
    // port(), else the scheme's default port; none for a scheme without a default.
    std::optional<std::uint16_t> port_or_default() const;

    // The authority as in href(): credentials, host and port ("user@example.com:8443"); empty without a host.
    // It carries the credentials: log redacted() instead.
    std::string_view authority() const { return part(authority_begin_, authority_end_); }

    // The path as in href(): "/a/b", "" (no segments), or the opaque path of a URL such as "mailto:x".
    std::string_view path() const { return part(path_begin_, path_end_); }
    bool has_opaque_path() const { return opaque_path_; }
    // Query and fragment without their "?" and "#"; none when the text had none, empty when it had an empty one.
    std::optional<std::string_view> query() const;
    std::optional<std::string_view> fragment() const;
    // The path followed by "?" and the query when there is one: the target of a request.
    std::string path_and_query() const;

    // href() without username and password, for logs.
    std::string redacted() const;

    // Equal when the canonical texts are equal (so scheme and domain compare without regard to letter case, IPv6
    // addresses by value, path, query and fragment exactly) and the written ports are equal.
    friend bool operator==(const Url& a, const Url& b) {
        return a.href_ == b.href_ && a.written_port_ == b.written_port_;
    }

private:
    friend class UrlBuilder;
    Url() = default;

    std::string_view part(std::size_t begin, std::size_t end) const {
        return std::string_view(href_).substr(begin, end - begin);
    }

    std::string href_;
    // Offsets into href_; an absent part is an empty range.
    std::size_t scheme_end_ = 0;
    std::size_t authority_begin_ = 0, authority_end_ = 0;
    std::size_t username_begin_ = 0, username_end_ = 0;
    std::size_t password_begin_ = 0, password_end_ = 0;
    std::size_t host_begin_ = 0, host_end_ = 0;
    std::size_t path_begin_ = 0, path_end_ = 0;
    std::size_t query_begin_ = std::string::npos;     // after the "?"
    std::size_t fragment_begin_ = std::string::npos;  // after the "#"
    HostKind host_kind_ = HostKind::None;
    std::optional<std::uint16_t> port_;
    std::optional<std::uint16_t> written_port_;
    bool opaque_path_ = false;
};

}  // namespace vask::common::url

template <>
struct std::hash<vask::common::url::Url> {
    std::size_t operator()(const vask::common::url::Url& u) const noexcept {
        const std::size_t h = std::hash<std::string>{}(u.href());
        return h ^ (static_cast<std::size_t>(u.written_port().value_or(0)) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
    }
};
