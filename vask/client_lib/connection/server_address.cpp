/*
 * Strips the user-info part of the URI's authority so that logs can show the address.
 */
#include "vask/client_lib/connection/server_address.h"

#include <algorithm>

namespace vask::client_lib {

std::string ServerAddress::redacted() const {
    const auto scheme_end = uri.find("://");
    const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const std::size_t authority_end = std::min(uri.find_first_of("/?#", authority), uri.size());
    const auto at = uri.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    // With no '@' inside the authority the URI comes back unchanged; an '@' only in the path lies
    // past authority_end.
    if (at == std::string::npos || at < authority) return uri;
    return uri.substr(0, authority) + uri.substr(at + 1);
}

}  // namespace vask::client_lib
