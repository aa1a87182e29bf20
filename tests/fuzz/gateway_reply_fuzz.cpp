// The gateway's reply from untrusted bytes: the reading of the server token or the refusal, and the form the
// TRACE log shows, which must never contain the token it read.
// link: vask_client_lib
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vask/client_lib/connect/gateway.h"

namespace gateway = vask::client_lib::gateway;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    auto reply = gateway::read_reply(body);
    auto shown = gateway::describe_reply(body);
    if (reply.ok()) {
        if (!shown) std::abort();  // a readable reply is JSON
        // A token long enough not to occur by chance elsewhere in the trace, written once in a body without
        // escapes (so that no other value can spell it too).
        const std::string& token = *reply;
        const auto at = body.find(token);
        if (token.size() >= 12 && body.find('\\') == std::string::npos && at != std::string::npos &&
            at == body.rfind(token) && shown->find(token) != std::string::npos) {
            std::abort();
        }
    } else {
        (void)reply.error().text();
        (void)reply.error().is_rejection();
    }
    (void)gateway::valid_authorization(body);
    return 0;
}
