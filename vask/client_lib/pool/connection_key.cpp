// Server addresses from URL texts, and the comparison of connection keys.
#include "vask/client_lib/pool/connection_key.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <functional>

namespace vask::client_lib {

// Parses with libcurl's URL API; CURLU_NON_SUPPORT_SCHEME lets schemes that libcurl cannot fetch
// still parse. The result is none when the handle cannot be made, the text does not parse, or the
// host is empty.
std::optional<ServerAddress> parse_server_address(std::string_view url) {
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    std::optional<ServerAddress> out;
    const std::string text(url);
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* full = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0') {
            ServerAddress address;
            address.uri = full;
            address.host = host;
            // Without an explicit port in the text, libcurl reports no port, and the address keeps
            // its default port.
            if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK) {
                address.port = static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10));
            }
            out = std::move(address);
        }
        // curl_free ignores null, so all three are freed even when an earlier get failed.
        curl_free(full);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

std::string ConnectionKey::normalised_address() const {
    const std::string& uri = address.uri;
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string::npos) return uri;
    const auto authority_end = uri.find_first_of("/?#", scheme_end + 3);
    std::string out = uri;
    const auto end = authority_end == std::string::npos ? out.size() : authority_end;
    for (std::size_t i = 0; i < end; ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
    return out;
}

// Both hashes come from the same values operator== compares, so equal keys hash alike.
std::size_t ConnectionKeyHash::operator()(const ConnectionKey& key) const {
    const std::size_t a = std::hash<std::string>{}(key.normalised_address());
    const std::size_t c = std::hash<std::string>{}(key.customer);
    return a ^ (c + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

}  // namespace vask::client_lib
