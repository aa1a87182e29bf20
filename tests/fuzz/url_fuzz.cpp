// link: vask_common_url vask_common
// URL parsing of untrusted text (the gateway address an application passes, the server address a token names):
// a parsed URL's canonical text must parse again to the same URL, its parts must be slices of that text, and its
// domain spelled with ideographic dots and full-width letters must read as the same domain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vask/common/url/url.h"

namespace url = vask::common::url;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_parts(const url::Url& u) {
    const std::string& href = u.href();
    check(href.compare(0, u.scheme().size(), u.scheme()) == 0);
    check(href.find(u.path()) != std::string::npos);
    check(u.path_and_query().size() >= u.path().size());
    if (auto q = u.query()) check(href.find("?" + std::string(*q)) != std::string::npos);
    if (auto f = u.fragment()) check(href.size() >= f->size() + 1 && href.compare(href.size() - f->size(), f->size(), *f) == 0);
    if (u.host_kind() == url::HostKind::Domain || u.host_kind() == url::HostKind::Ipv4 ||
        u.host_kind() == url::HostKind::Ipv6 || u.host_kind() == url::HostKind::Opaque) {
        check(!u.host().empty());
        check(u.authority().find(u.host()) != std::string_view::npos);
    }
    if (u.port()) check(u.written_port() == u.port());
    // ASCII only; a space survives only inside an opaque path, never at the end.
    for (char c : href) check(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
    check(href.back() != ' ');

    // Every spelling of one name gets the one answer: the domain written with ideographic dots and full-width
    // letters reads as the same domain.
    if (u.host_kind() == url::HostKind::Domain) {
        std::string spelled = "https://";
        for (char c : u.host()) {
            if (c == '.') {
                spelled += "\xE3\x80\x82";  // U+3002
            } else if (c >= 'a' && c <= 'z') {
                spelled += "\xEF\xBD";  // U+FF41 to U+FF5A
                spelled += static_cast<char>(0x81 + (c - 'a'));
            } else {
                spelled += c;
            }
        }
        auto other = url::Url::parse(spelled + "/");
        check(other.ok());
        check(other->host_kind() == url::HostKind::Domain && other->host() == u.host());
    }

    const std::string redacted = u.redacted();
    auto r = url::Url::parse(redacted);
    check(r.ok());
    check(!r->has_credentials());
    check(r->host() == u.host() && r->path() == u.path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const std::string& input : {std::string(text), "https://" + std::string(text)}) {
        auto parsed = url::Url::parse(input);
        if (!parsed.ok()) {
            check(parsed.error().to_string() != "invalid URL");
            continue;
        }
        const url::Url& u = *parsed;
        check_parts(u);
        // The canonical text is stable: it reads back as the same URL, with the same text and parts.
        auto again = url::Url::parse(u.href());
        check(again.ok());
        check(again->href() == u.href());
        check(again->port() == u.port());
        check(again->host_kind() == u.host_kind());
        check(again->has_opaque_path() == u.has_opaque_path());
        check(again->path() == u.path() && again->query() == u.query() && again->fragment() == u.fragment());
        check(again->username() == u.username() && again->password() == u.password());
        check(*again == u || u.written_port() != u.port());
    }
    return 0;
}
