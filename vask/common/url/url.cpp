/*
 * Parses URL text without a base into a canonical URL. The input is cleaned, then run_parser walks
 * it byte by byte through a state machine that fills a Record, and UrlBuilder writes that record
 * out as one string while noting the offset of each part. Url's accessors return slices of that
 * string by those offsets, so no part is held twice. Host text goes to parse_host, and bytes are
 * escaped with the percent_encoding set of the part they belong to. The first failure stops
 * parsing and returns its UrlError kind.
 */
#include "vask/common/url/url.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vask/common/url/percent_encoding.h"
#include "vask/common/utf8.h"

namespace vask::common::url {

namespace {

using Kind = UrlError::Kind;

Err<UrlError> failure(Kind k) { return Err<UrlError>{UrlError{k}}; }

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// Special schemes treat '\\' like '/', consume a leading path separator and escape the query with
// SpecialQuery.
bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Matches "c:" or "C|"; the normalized form requires ':', which the Path state writes in place of
// '|'.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower(static_cast<unsigned char>(a[i])) != to_lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}
// Compared without case so that "%2E" and "%2e" both count as dot segments.
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

// The URL as the parser builds it, before it is written out.
struct Record {
    std::string scheme;
    std::string username;
    std::string password;
    // No value means the URL is written without "//"; an Empty host still writes "//".
    std::optional<Host> host;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> written_port;
    // When set, opaque_path_text is the whole path and the segments in path are not used.
    bool opaque_path = false;
    std::string opaque_path_text;
    std::vector<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const { return is_special_scheme(scheme); }

    void shorten_path() {
        if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }
};

enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Drops leading and trailing C0 controls and spaces and removes every tab and newline.
std::string clean_input(std::string_view text) {
    // The trim compares bytes as unsigned, so UTF-8 bytes of 0x80 and above are never trimmed.
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        const char c = text[i];
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

// at() returns bytes as 0–255, so -1 never collides with a byte of input.
constexpr int kEof = -1;

// The parsing state machine. It works on UTF-8 bytes: every character it treats specially is ASCII, and the bytes
// of other characters are only ever copied or percent-encoded, each on its own, which is the same as encoding the
// character's UTF-8 form.
Result<Record, UrlError> run_parser(std::string_view input) {
    Record url;
    State state = State::SchemeStart;
    std::string buffer;
    // at_sign_seen marks that an '@' has ended userinfo, password_token_seen that the userinfo's
    // first ':' has been passed, and inside_brackets keeps a ':' inside "[...]" from starting the
    // port.
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;

    const auto n = static_cast<std::ptrdiff_t>(input.size());
    std::ptrdiff_t p = 0;
    // Indices outside the input read as kEof, so lookahead at p + 1 never leaves the string.
    const auto at = [&](std::ptrdiff_t i) -> int {
        return i >= 0 && i < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
    };

    // A state that decrements p makes the next pass see the same byte in its new state. At p == n
    // the byte is kEof and the loop stops after it, unless a state stepped back, in which case the
    // next state sees kEof too.
    for (;;) {
        const int c = at(p);
        // '\\' separates parts only in special schemes.
        const bool slash_like = c == '/' || (url.special() && c == '\\');
        switch (state) {
            case State::SchemeStart:
                if (is_ascii_alpha(c)) {
                    buffer += to_lower(c);
                    state = State::Scheme;
                } else {
                    // Also the result for empty input, whose first byte reads as kEof.
                    return failure(Kind::MissingSchemeNonRelativeUrl);
                }
                break;

            case State::Scheme:
                if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += to_lower(c);
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (url.special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (at(p + 1) == '/') {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        url.opaque_path = true;
                        state = State::OpaquePath;
                    }
                } else {
                    // Without a base URL, text that does not start with a scheme is no URL.
                    return failure(Kind::MissingSchemeNonRelativeUrl);
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                // Consumes both bytes of "//"; otherwise steps back so the byte is read again in
                // the next state.
                if (c == '/' && at(p + 1) == '/') {
                    ++p;
                } else {
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // A later '@' means the earlier one belonged to the userinfo: "a@b@c" gives
                    // username "a%40b" and host "c".
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char b : buffer) {
                        // Only the first ':' splits username from password; later ones are escaped
                        // into the password as "%3A".
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                                       EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || slash_like || c == '?' || c == '#') {
                    if (at_sign_seen && buffer.empty()) return failure(Kind::HostMissing);
                    // Rewinds to the first byte after the last '@', or to the authority's start
                    // when there was none, so Host reads that text again.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Host:
                // A ':' inside "[...]" belongs to the IPv6 address, so "[::1]:8080" splits only
                // after ']'.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return failure(Kind::HostMissing);
                    auto host = parse_host(buffer, !url.special());
                    if (!host) return Err<UrlError>{host.error()};
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || slash_like || c == '?' || c == '#') {
                    --p;
                    // Special schemes need a host here; for others an empty buffer goes to
                    // parse_host as well.
                    if (url.special() && buffer.empty()) return failure(Kind::HostMissing);
                    auto host = parse_host(buffer, !url.special());
                    if (!host) return Err<UrlError>{host.error()};
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Port:
                if (is_ascii_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == kEof || slash_like || c == '?' || c == '#') {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Checked after each digit, so no run of digits can overflow uint32;
                            // "65536" fails at its last digit, while "0080" gives 80.
                            if (port > 65535) return failure(Kind::PortOutOfRange);
                        }
                        url.written_port = static_cast<std::uint16_t>(port);
                        if (default_port_of(url.scheme) != url.written_port) url.port = url.written_port;
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    // Any other byte, as in "h:8a", makes the port invalid; an empty port, as in
                    // "h:/", is accepted and sets nothing.
                    return failure(Kind::PortInvalid);
                }
                break;

            case State::File:
                url.host = Host{HostKind::Empty, {}};
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    // The buffer is kept, and the separator that was stepped back over ends it as
                    // the first segment, where Path turns "c|" into "c:".
                    if (is_windows_drive_letter(buffer)) {
                        // "file://c:/x" names a drive, not a host; the buffer becomes the first path segment.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host = Host{HostKind::Empty, {}};
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return Err<UrlError>{host.error()};
                        if (host->kind == HostKind::Domain && host->text == "localhost") *host = Host{HostKind::Empty, {}};
                        url.host = std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::PathStart:
                // Special URLs consume one leading separator here, and Path then starts the first
                // segment.
                if (url.special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path:
                if (c == kEof || slash_like || c == '?' || c == '#') {
                    // ".." drops the previous segment and "." adds nothing; when such a segment
                    // ends the path instead of a separator, an empty segment is added, so "/a/.."
                    // gives "/" and "/a/." gives "/a/".
                    if (is_double_dot_segment(buffer)) {
                        url.shorten_path();
                        if (!slash_like) url.path.emplace_back();
                    } else if (is_single_dot_segment(buffer)) {
                        if (!slash_like) url.path.emplace_back();
                    } else {
                        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
                        url.path.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::Fragment;
                    }
                } else {
                    append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    url.query.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c == ' ') {
                    // A space before "?" or "#" is encoded so that it survives at the end of the path.
                    const int next = at(p + 1);
                    url.opaque_path_text += (next == '?' || next == '#') ? "%20" : " ";
                } else if (c != kEof) {
                    append_encoded(url.opaque_path_text, static_cast<unsigned char>(c), EncodeSet::C0Control);
                }
                break;

            case State::Query:
                if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    // Special schemes also escape '\''.
                    append_encoded(*url.query, static_cast<unsigned char>(c),
                                   url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                }
                break;

            case State::Fragment:
                if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
                break;
        }
        if (p >= n) break;
        ++p;
    }
    return url;
}

}  // namespace

// Writes a parsed record out as the canonical text and records where each part lies in it.
class UrlBuilder {
public:
    static Url build(Record&& r) {
        Url u;
        std::string& out = u.href_;
        // Each offset is taken just as its part is appended, so every offset indexes the finished
        // href_.
        out = r.scheme;
        u.scheme_end_ = out.size();
        out += ':';
        if (r.host) {
            out += "//";
            u.authority_begin_ = out.size();
            // Without credentials all four offsets sit at the host's start, so username and
            // password read as empty and no '@' is written.
            u.username_begin_ = u.username_end_ = u.password_begin_ = u.password_end_ = out.size();
            if (!r.username.empty() || !r.password.empty()) {
                out += r.username;
                u.username_end_ = out.size();
                // Without a password the password range is empty and no ':' is written before '@'.
                u.password_begin_ = u.password_end_ = out.size();
                if (!r.password.empty()) {
                    out += ':';
                    u.password_begin_ = out.size();
                    out += r.password;
                    u.password_end_ = out.size();
                }
                out += '@';
            }
            u.host_begin_ = out.size();
            out += r.host->text;
            u.host_end_ = out.size();
            u.host_kind_ = r.host->kind;
            if (r.port) out += ':' + std::to_string(*r.port);
            u.authority_end_ = out.size();
        } else {
            u.authority_begin_ = u.authority_end_ = out.size();
            u.username_begin_ = u.username_end_ = u.password_begin_ = u.password_end_ = out.size();
            u.host_begin_ = u.host_end_ = out.size();
            // Without a host, a path that starts with an empty segment would read back as an authority.
            if (!r.opaque_path && r.path.size() > 1 && r.path[0].empty()) out += "/.";
        }
        u.path_begin_ = out.size();
        if (r.opaque_path) {
            out += r.opaque_path_text;
        } else {
            for (const auto& segment : r.path) {
                out += '/';
                out += segment;
            }
        }
        u.path_end_ = out.size();
        if (r.query) {
            out += '?';
            // query_begin_ points past '?', so an empty query as in "h/?" stays distinct from no
            // query.
            u.query_begin_ = out.size();
            out += *r.query;
        }
        if (r.fragment) {
            out += '#';
            u.fragment_begin_ = out.size();
            out += *r.fragment;
        }
        u.port_ = r.port;
        u.written_port_ = r.written_port;
        u.opaque_path_ = r.opaque_path;
        return u;
    }
};

// file and the schemes that are not special have no default port.
std::optional<std::uint16_t> default_port_of(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

Result<Url, UrlError> Url::parse(std::string_view text) {
    std::string input;
    if (utf8::validate(text)) {
        input = clean_input(utf8::lossy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    } else {
        input = clean_input(text);
    }
    // A parse failure is returned unchanged; otherwise the record is built into the canonical
    // string.
    auto record = run_parser(input);
    if (!record) return Err<UrlError>{record.error()};
    return UrlBuilder::build(std::move(*record));
}

bool Url::is_special() const { return is_special_scheme(scheme()); }

std::string_view Url::host_unbracketed() const {
    auto h = host();
    // IPv6 hosts are held in brackets; this strips them: "[::1]" becomes "::1".
    if (host_kind_ == HostKind::Ipv6) h = h.substr(1, h.size() - 2);
    return h;
}

std::optional<std::uint16_t> Url::port_or_default() const {
    if (port_) return port_;
    return default_port_of(scheme());
}

std::optional<std::string_view> Url::query() const {
    if (query_begin_ == std::string::npos) return std::nullopt;
    // fragment_begin_ - 1 is the '#' itself, so the query stops just before it; query() and
    // fragment() treat npos as absent.
    const std::size_t end = fragment_begin_ == std::string::npos ? href_.size() : fragment_begin_ - 1;
    return part(query_begin_, end);
}

std::optional<std::string_view> Url::fragment() const {
    if (fragment_begin_ == std::string::npos) return std::nullopt;
    return part(fragment_begin_, href_.size());
}

std::string Url::path_and_query() const {
    std::string out(path());
    if (auto q = query()) {
        out += '?';
        out += *q;
    }
    return out;
}

std::string Url::redacted() const {
    if (!has_credentials()) return href_;
    return href_.substr(0, username_begin_) + href_.substr(host_begin_);
}

}  // namespace vask::common::url
