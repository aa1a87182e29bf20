// CryptoError: the closed set of failures of the end-to-end encryption, each with one fixed text, and
// CryptoChannel: the three independently counted streams a sender seals items on.
#pragma once

#include <cstdint>
#include <string>

namespace uxo::crypto {

class CryptoError {
public:
    // Stable numbers: the cipher's own binding error follows directly at 10.
    enum Code : std::uint8_t {
        InvalidFormat = 0,
        UnexpectedEndOfData = 1,
        ApiFailed = 2,
        RandomFailed = 3,
        AuthenticationFailed = 4,
        Replayed = 5,
        UnencryptedDataInEncryptedRoom = 6,
        EncryptedDataInUnencryptedRoom = 7,
        MissingMasterKey = 8,
        MissingPeerKey = 9,
    };

    constexpr CryptoError(Code code, std::int32_t api_status = 0) : code_(code), api_status_(api_status) {}

    constexpr Code code() const { return code_; }
    // The status carried by ApiFailed (0 for every other code).
    constexpr std::int32_t api_status() const { return api_status_; }

    // The display text, e.g. "data authentication failed" or "kavo api failed with -3".
    std::string fmt() const;

    friend constexpr bool operator==(const CryptoError& a, const CryptoError& b) {
        return a.code_ == b.code_ && a.api_status_ == b.api_status_;
    }

private:
    Code code_;
    std::int32_t api_status_;
};

enum class CryptoChannel : std::uint8_t {
    Datagram = 0,  // voice datagrams
    UserData = 1,  // the sender's own user data
    Message = 2,   // messages from the sender to other peers
};

inline constexpr std::size_t kCryptoChannelCount = 3;

}  // namespace uxo::crypto
