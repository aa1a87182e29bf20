// The connection target of a connection key.
#include "vask/client_lib/connection_key.h"

namespace vask::client_lib {

ServerAddress ConnectionKey::server() const {
    return ServerAddress{address.href(), std::string(address.host_unbracketed()), address.written_port()};
}

}  // namespace vask::client_lib
