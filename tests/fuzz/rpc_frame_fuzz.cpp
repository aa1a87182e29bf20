// link: vask_common_rpc_frame
// Feeds arbitrary bytes to the RPC frame decoder and the value skipper; checks that every reported range lies
// within the input.
#include <cstdint>
#include <cstdlib>

#include "vask/common/rpc/frame/reader.h"

using namespace vask::common::rpc::frame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Data input(data, size);
    auto len = complete_len(input);
    auto message = decode_message(input);
    if (message.ok()) {
        if (message->length > size) std::abort();
        if (auto* req = message->request()) {
            if (req->params.data() < data || req->params.data() + req->params.size() > data + size) std::abort();
            if (!len.ok() || *len != message->length) std::abort();
        } else if (!message->response()->is_error()) {
            auto result = message->response()->result();
            if (result.data() + result.size() > data + size) std::abort();
        }
    }
    auto header = decode_header(input);
    if (header.ok() && header->length > size) std::abort();
    if (message.ok() && !header.ok()) std::abort();
    return 0;
}
