// Token reading from untrusted text: the token splitter, both Base64 decoders, the JSON reader and the claims
// reader, the signature check and the access-key reader. Decoded Base64 must re-encode to its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vask/common/auth/access_key.h"
#include "vask/common/wire/base64.h"
#include "vask/common/auth/token.h"

namespace token = vask::common::auth;
namespace b64 = vask::common::base64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    auto plain = token::verify(text);
    if (plain.ok()) {
        const auto& c = plain->claims;
        (void)c.find_room(std::nullopt);
        (void)c.find_room(std::string_view("room"));
        (void)c.has_audience(token::Audience::Sfu, false);
        (void)c.server_url();
        if (!c.eq(c)) std::abort();
        auto r = c.validate(token::Audience::Gateway, vask::common::auth::SignedDuration::seconds(-5),
                            vask::common::auth::UtcTime{0, 0});
        if (!r.ok()) (void)r.error().to_string();
    } else {
        (void)plain.error().to_string();
    }

    static const token::AccessKey key = *token::parse_access_key("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQGX");
    static const token::KeySet keys{{key.key_id, key.key}};
    token::VerifyOptions opts;
    opts.signature = token::SignatureCheck{&keys, (size & 1) != 0};
    opts.validation = token::Validation{token::Audience::Sfu, {}};
    auto checked = token::verify(text, opts, vask::common::auth::UtcTime{1'700'000'000, 0});
    if (checked.ok() && !plain.ok()) std::abort();  // a checked read never succeeds where a plain one fails

    (void)token::parse_claims_json(text);
    (void)token::parse_header_json(text);
    (void)token::parse_access_key(text);

    if (auto d = b64::decode_url(text); d.ok() && b64::encode_url(*d) != text) std::abort();
    if (auto d = b64::decode_standard(text); d.ok() && b64::encode_standard(*d) != text) std::abort();
    return 0;
}
