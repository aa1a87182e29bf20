// link: uxo_crypto vask_common_protocol vask_common
// Cost of end-to-end encryption on the audio path: sealing a 160-byte voice datagram body into its encrypted form
// and opening it again at a receiver (header reading and rewriting, counter, replay window, value recount), next
// to a bare libcrypto AES-256-GCM seal and open of the same 160 bytes with a cached, keyed context.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "uxo/crypto/decryption.h"
#include "uxo/crypto/encryption.h"

using namespace uxo::crypto;

namespace {

constexpr std::size_t kDatagramLen = 160;
constexpr std::uint64_t kSender = 7;

// A voice datagram's MessagePack array without its session id: kind 1, media ids [5], a sequence number and
// the Opus payload as bin, 160 bytes in all.
std::vector<std::uint8_t> voice_datagram() {
    std::vector<std::uint8_t> d = {0x94, 0x01, 0x91, 0x05, 0xcd, 0x12, 0x34, 0xc4};
    // 160 - 8 header bytes - 1 length byte = 151 payload bytes, a length that fits one byte after
    // the bin marker.
    const std::size_t payload = kDatagramLen - d.size() - 1;
    d.push_back(static_cast<std::uint8_t>(payload));
    for (std::size_t i = 0; i < payload; ++i) d.push_back(static_cast<std::uint8_t>(i * 31 + 7));
    // Guards that the datagram is exactly kDatagramLen bytes, which the bytes-processed figures
    // assume.
    if (d.size() != kDatagramLen) std::abort();
    return d;
}

MasterKey bench_key() {
    std::array<std::uint8_t, kKeyLen> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i + 1);
    return master_key_from_bytes(raw);
}

struct Pair {
    Encryptor sender = std::move(Encryptor::create(bench_key())).value();
    Decryptor receiver{bench_key()};

    // Without this exchange the receiver has no salt for kSender and decrypt_datagram would fail.
    Pair() {
        // The receiver learns the sender's salt from its user data.
        std::vector<std::uint8_t> ud(4 + kUserDataOverhead), out(ud.size());
        const std::uint8_t profile[4] = {1, 2, 3, 4};
        auto n = sender.encrypt_user_data(profile, ud);
        if (!n) std::abort();
        ud.resize(*n);
        // The sender's id is kSender here, and decrypt_datagram must be called with the same id.
        if (!receiver.decrypt_user_data(kSender, ud, out)) std::abort();
    }
};

void Ours_SealDatagram(benchmark::State& state) {
    Pair pair;
    const auto datagram = voice_datagram();
    // The output buffer is the plaintext size plus kDatagramOverhead.
    std::vector<std::uint8_t> sealed(datagram.size() + kDatagramOverhead);
    for (auto _ : state) {
        auto n = pair.sender.encrypt_datagram(datagram, sealed);
        if (!n) state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(sealed.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagramLen));
}

void Ours_SealOpenDatagram(benchmark::State& state) {
    Pair pair;
    const auto datagram = voice_datagram();
    std::vector<std::uint8_t> sealed(datagram.size() + kDatagramOverhead);
    std::vector<std::uint8_t> opened(sealed.size());
    for (auto _ : state) {
        auto n = pair.sender.encrypt_datagram(datagram, sealed);
        // Opens only the n bytes that the seal produced, under the same sender id the salt was
        // learned for.
        auto m = pair.receiver.decrypt_datagram(kSender, std::span(sealed.data(), *n), opened);
        if (!m) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagramLen));
}

// The primitive alone: one keyed context per direction, set up once, as our cipher keeps them.
struct BareGcm {
    // Both contexts are owned by this struct and freed in the destructor.
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    BareGcm() {
        std::array<std::uint8_t, 32> key{};
        key.fill(0x42);
        // The key is set once with no IV; seal and open later pass only a nonce, reusing the keyed
        // context as the comment above describes.
        if (EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
            EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
            std::abort();
        }
    }
    ~BareGcm() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
    }
    void seal(const std::uint8_t* nonce, const std::uint8_t* aad, int aad_len, const std::uint8_t* in, int len,
              std::uint8_t* out, std::uint8_t* tag) {
        int n = 0;
        // A null cipher and key keep the ones already set and install just the new IV.
        EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
        // A null output buffer makes this update take the bytes as additional authenticated data
        // only.
        EVP_EncryptUpdate(enc, nullptr, &n, aad, aad_len);
        EVP_EncryptUpdate(enc, out, &n, in, len);
        // GCM final writes no ciphertext here; it completes the computation so the tag can be
        // read.
        EVP_EncryptFinal_ex(enc, out + len, &n);
        // Reads the 16-byte tag that open later checks.
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
    }
    bool open(const std::uint8_t* nonce, const std::uint8_t* aad, int aad_len, const std::uint8_t* in, int len,
              std::uint8_t* tag, std::uint8_t* out) {
        int n = 0;
        EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
        EVP_DecryptUpdate(dec, nullptr, &n, aad, aad_len);
        EVP_DecryptUpdate(dec, out, &n, in, len);
        // The expected tag must be set before the final call, which returns a positive value only
        // when it matches.
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
        return EVP_DecryptFinal_ex(dec, out + len, &n) > 0;
    }
};

void Bare_Seal(benchmark::State& state) {
    BareGcm gcm;
    const auto datagram = voice_datagram();
    std::array<std::uint8_t, 12> nonce{};
    std::vector<std::uint8_t> out(datagram.size());
    std::array<std::uint8_t, 16> tag{};
    std::uint32_t counter = 0;
    for (auto _ : state) {
        // The counter fills the first 4 nonce bytes in native byte order, the other 8 stay zero,
        // so each iteration uses a fresh nonce.
        ++counter;
        std::memcpy(nonce.data(), &counter, 4);
        // The first 4 bytes go in as authenticated data and the remaining 156 are encrypted.
        gcm.seal(nonce.data(), datagram.data(), 4, datagram.data() + 4, static_cast<int>(datagram.size() - 4),
                 out.data(), tag.data());
        benchmark::DoNotOptimize(tag.data());
    }
    // All 160 bytes are counted, as in the Ours_ variants, so the throughputs compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagramLen));
}

void Bare_SealOpen(benchmark::State& state) {
    BareGcm gcm;
    const auto datagram = voice_datagram();
    std::array<std::uint8_t, 12> nonce{};
    std::vector<std::uint8_t> sealed(datagram.size()), opened(datagram.size());
    std::array<std::uint8_t, 16> tag{};
    std::uint32_t counter = 0;
    for (auto _ : state) {
        ++counter;
        std::memcpy(nonce.data(), &counter, 4);
        gcm.seal(nonce.data(), datagram.data(), 4, datagram.data() + 4, static_cast<int>(datagram.size() - 4),
                 sealed.data(), tag.data());
        if (!gcm.open(nonce.data(), datagram.data(), 4, sealed.data(), static_cast<int>(datagram.size() - 4),
                      tag.data(), opened.data())) {
            state.SkipWithError("open failed");
        }
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagramLen));
}

}  // namespace

// Each Ours_ benchmark sits next to its Bare_ counterpart for side-by-side output.
BENCHMARK(Ours_SealDatagram);
BENCHMARK(Bare_Seal);
BENCHMARK(Ours_SealOpenDatagram);
BENCHMARK(Bare_SealOpen);

BENCHMARK_MAIN();
