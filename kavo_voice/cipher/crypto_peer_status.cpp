// KavoCryptoPeerStatus: members PasswordMismatch (-1), Unknown (0), Unencrypted (1) and Encrypted (2).
#include "kavo_voice/cipher/crypto_peer_status.h"

#include "kavo_voice/binding/enumeration.h"

namespace kavo_voice::binding {
// Specialising binding::EnumInfo gives the generic enumeration builder this class's name and
// members. Unlike the pipeline's byte enumerations, these values are signed.
template <>
struct EnumInfo<PyCryptoPeerStatus> {
    static constexpr const char* name = "KavoCryptoPeerStatus";
    static constexpr EnumMember members[] = {
        {"PasswordMismatch", -1}, {"Unknown", 0}, {"Unencrypted", 1}, {"Encrypted", 2}};
};
}  // namespace kavo_voice::binding

namespace kavo_voice {

PyTypeObject* crypto_peer_status_type() {
    // The four stub lines declare the same members as EnumInfo, as class variables for the
    // generated type stubs.
    return binding::enum_type<PyCryptoPeerStatus>(
        "Encryption status of a peer in an encrypted room.\n\n"
        "Use this to determine whether communication with a specific peer is secure.\n\n"
        "Values:\n"
        "    PasswordMismatch: Peer is using a different password (cannot decrypt their data)\n"
        "    Unknown: Encryption status not yet determined (peer just joined)\n"
        "    Unencrypted: Peer is not using encryption\n"
        "    Encrypted: Peer is using the same password (secure communication)",
        {{"PasswordMismatch: typing.ClassVar[KavoCryptoPeerStatus]"},
         {"Unknown: typing.ClassVar[KavoCryptoPeerStatus]"},
         {"Unencrypted: typing.ClassVar[KavoCryptoPeerStatus]"},
         {"Encrypted: typing.ClassVar[KavoCryptoPeerStatus]"}});
}

PyObject* make_crypto_peer_status(uxo::crypto::PeerStatus status) {
    // Building or fetching the class first means a failure to create it returns null with its
    // error set.
    if (crypto_peer_status_type() == nullptr) return nullptr;
    // The status is narrowed to its numeric value as an int8_t. For example, a status of 2 carries
    // the value listed for Encrypted.
    return binding::wrap<PyCryptoPeerStatus>(PyCryptoPeerStatus{static_cast<std::int8_t>(status)});
}

}  // namespace kavo_voice
