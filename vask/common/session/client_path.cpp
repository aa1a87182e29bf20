// The `:path` of the session request: the server URI's path with the query parameters that describe this client.
#include "vask/common/session/client_path.h"

namespace vask::common::session {

namespace {

bool forbidden_path_byte(unsigned char c) { return c <= 0x08 || (c >= 0x0A && c <= 0x1F) || c == 0x7F; }

// The path-and-query of a URI: what follows the authority of "scheme://authority/...", the whole text of a
// URI that begins with "/", and "/" for a bare authority; the fragment is never part of it.
std::string path_and_query(std::string_view uri) {
    std::string_view rest;
    auto scheme_end = uri.find("://");
    if (scheme_end != std::string_view::npos) {
        rest = uri.substr(scheme_end + 3);
        auto path_start = rest.find_first_of("/?#");
        rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
    } else if (!uri.empty() && uri.front() == '/') {
        rest = uri;
    }
    rest = rest.substr(0, rest.find('#'));
    if (rest.empty() || rest.front() != '/') return "/" + std::string(rest.empty() || rest.front() != '?' ? "" : rest);
    return std::string(rest);
}

}  // namespace

std::string_view client_platform() {
#if defined(__x86_64__) || defined(_M_X64)
#define KAVO_ARCH "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define KAVO_ARCH "aarch64"
#elif defined(__i386__) || defined(_M_IX86)
#define KAVO_ARCH "x86"
#else
#define KAVO_ARCH "unknown"
#endif
#if defined(_WIN32)
#define KAVO_OS "windows"
#elif defined(__APPLE__)
#define KAVO_OS "macos"
#elif defined(__linux__)
#define KAVO_OS "linux"
#else
#define KAVO_OS "unknown"
#endif
    return KAVO_ARCH "-" KAVO_OS;
#undef KAVO_ARCH
#undef KAVO_OS
}

Result<std::string, SetupError> client_path(std::string_view uri, std::string_view version,
                                                    std::string_view uid) {
    const std::string full = path_and_query(uri);
    std::string path = full.substr(0, full.find('?'));
    path += "?version=";
    path += version;
    path += "&platform=";
    path += client_platform();
    path += "&uid=";
    path += uid;
    for (unsigned char c : path) {
        if (forbidden_path_byte(c)) return fail(SetupError::invalid_path(full));
    }
    return path;
}

}  // namespace vask::common::session
