/*
 * Formats a status for logs and test failures, escaping the Closed text.
 */
#include "vask/client_lib/connection/status.h"

namespace vask::client_lib {

std::string ConnectionStatus::debug() const {
    switch (kind) {
        case Kind::Pending: return "Pending";
        case Kind::Connecting: return "Connecting";
        case Kind::Connected: return "Connected";
        case Kind::Closed: {
            std::string out = "Closed(\"";
            for (char c : text) {
                // Each quote or backslash gets a backslash before it, so the text a"b shows as
                // Closed("a\"b").
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            return out + "\")";
        }
    }
    // Reached only for an out-of-range kind.
    return "Pending";
}

}  // namespace vask::client_lib
