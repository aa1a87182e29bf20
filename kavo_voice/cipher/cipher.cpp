// KavoCipher: the Python class over the cipher's shared state. The password's key is derived (600000 PBKDF2
// iterations, about 0.2 s) with the interpreter lock released and no cipher or room lock held; the locks are
// taken only to install the result, and only if no set_password call made later has installed its key already.
// Every method uses the object shared: the state has locks of its own.
#include "kavo_voice/cipher/cipher.h"

#include <openssl/crypto.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "kavo_voice/binding/convert.h"
#include "kavo_voice/binding/py_ref.h"
#include "kavo_voice/binding/type_builder.h"
#include "kavo_voice/cipher/crypto_peer_status.h"
#include "uxo/crypto/room/poisoning_mutex.h"

namespace kavo_voice {

using namespace binding;
using uxo::crypto::CipherState;
using uxo::crypto::MasterKey;

namespace {

struct PyCipher {
    std::shared_ptr<CipherState> state;
};

// Password bytes, wiped when they go.
struct SecretBytes {
    std::vector<std::uint8_t> bytes;
    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// Raises TypeError "password must be str or bytes"; an exception raised while the value was read becomes its
// cause. Returns false.
bool refuse_password() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* error = PyObject_CallFunction(PyExc_TypeError, "s", "password must be str or bytes");
    if (error == nullptr) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return false;
    }
    if (type != nullptr) {
        PyErr_NormalizeException(&type, &value, &tb);
        if (value != nullptr) {
            if (tb != nullptr) PyException_SetTraceback(value, tb);
            PyException_SetContext(error, Py_NewRef(value));  // each steals one reference
            PyException_SetCause(error, Py_NewRef(value));
        }
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_SetObject(PyExc_TypeError, error);
    Py_DECREF(error);
    return false;
}

// None or an omitted argument: no password; a str: its UTF-8 bytes; bytes, bytearray or any other sequence of
// integers 0..255: those bytes. Anything else: TypeError "password must be str or bytes".
bool password_from_py(PyObject* object, std::optional<SecretBytes>& out) {
    if (object == nullptr || object == Py_None) return true;
    out.emplace();
    if (PyUnicode_Check(object)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(object, &size);
        if (data == nullptr) return refuse_password();
        out->bytes.assign(data, data + size);
        return true;
    }
    if (!PyBytes_Check(object) && !PyByteArray_Check(object) && !PySequence_Check(object)) return refuse_password();
    if (!extract_byte_vector(object, out->bytes)) return refuse_password();
    return true;
}

// The key of the password, derived with the interpreter lock released. Null with the internal failure raised
// when the derivation failed.
bool derive_key(const std::optional<SecretBytes>& password, MasterKey& key) {
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        if (password) key = uxo::crypto::derive_password_key(std::span<const std::uint8_t>(password->bytes));
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (!failure) return true;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        raise_internal_failure(std::string("password key derivation failed: ") + e.what());
    } catch (...) {
        raise_internal_failure("password key derivation failed");
    }
    return false;
}

std::shared_ptr<CipherState> state_of(PyObject* self) {
    Use<PyCipher> use(self, Access::Shared);
    if (!use) return nullptr;
    return use->state;
}

const Signature cipher_new_sig{"KavoCipher", "KavoCipher", CallKind::Constructor,
                               {{"password", "typing.Optional[typing.Union[builtins.str, builtins.bytes]]", "None"}},
                               "KavoCipher"};

PyObject* cipher_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    if (!parse_tuple(cipher_new_sig, args, kwargs, a)) return nullptr;
    std::optional<SecretBytes> password;
    if (!password_from_py(a[0], password)) return nullptr;
    MasterKey key;
    if (!derive_key(password, key)) return nullptr;
    password.reset();
    return wrap_into<PyCipher>(type, PyCipher{std::make_shared<CipherState>(std::move(key))});
}

const Signature set_password_sig{"KavoCipher", "set_password", CallKind::Method,
                                 {{"password", "typing.Optional[typing.Union[builtins.str, builtins.bytes]]"}},
                                 "None"};

PyObject* cipher_set_password(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(set_password_sig, args, nargs, kwnames, a)) return nullptr;
    std::shared_ptr<CipherState> state = state_of(self);
    if (!state) return nullptr;
    std::optional<SecretBytes> password;
    MasterKey key;
    try {
        // The call's place among the cipher's password changes, taken before the password is read and its key
        // derived: of overlapping calls, the last one made wins, whichever derivation ends last.
        const CipherState::KeyTicket ticket = state->take_key_ticket();
        if (!password_from_py(a[0], password)) return nullptr;
        if (!derive_key(password, key)) return nullptr;
        password.reset();
        // The cipher lock, then the bound room's lock, only to install the key (and report peers it opens). A
        // call made later that has installed its key already keeps it: this one's is then dropped.
        (void)state->set_master_key(ticket, std::move(key));
    } catch (const std::exception& e) {
        return raise_internal_failure(std::string("KavoCipher.set_password: ") + e.what());
    }
    Py_RETURN_NONE;
}

const Signature peer_status_sig{"KavoCipher", "peer_status", CallKind::Method, {{"peer_id", "builtins.int"}},
                                "KavoCryptoPeerStatus"};

PyObject* cipher_peer_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(peer_status_sig, args, nargs, kwnames, a)) return nullptr;
    std::uint64_t peer = 0;
    if (!arg_unsigned(a[0], "peer_id", peer)) return nullptr;
    std::shared_ptr<CipherState> state = state_of(self);
    if (!state) return nullptr;
    uxo::crypto::PeerStatus status;
    try {
        status = state->peer_status(peer);
    } catch (const std::exception& e) {
        return raise_internal_failure(std::string("KavoCipher.peer_status: ") + e.what());
    }
    return make_crypto_peer_status(status);
}

}  // namespace

std::shared_ptr<CipherState> cipher_state_of(PyObject* cipher) { return state_of(cipher); }

PyTypeObject* cipher_type() {
    if (ClassSlot<PyCipher>::type != nullptr) return ClassSlot<PyCipher>::type;
    if (crypto_peer_status_type() == nullptr) return nullptr;
    ClassSpec spec{"KavoCipher",
                   "End-to-end encryption cipher for KAVO rooms.\n\n"
                   "Provides password-based encryption for all room communication including\n"
                   "voice datagrams, messages, and user metadata. All peers must use the same\n"
                   "password to communicate securely.\n\n"
                   "A cipher instance can only be bound to one room at a time. Attempting to\n"
                   "use the same cipher with multiple rooms will raise an error.",
                   &cipher_new_sig, &cipher_new};
    spec.methods = {
        {&set_password_sig, &cipher_set_password,
         "Change the encryption password.\n\n"
         "The new password takes effect immediately for all subsequent data.\n"
         "Existing peers will need to update their password to continue\n"
         "secure communication.\n\n"
         "Args:\n    password: New password as string or bytes, or None to disable encryption\n\n"
         "Raises:\n    KavoError: If password derivation fails"},
        {&peer_status_sig, &cipher_peer_status,
         "Get the encryption status of a peer.\n\n"
         "Use this to verify that a peer is using the same password before\n"
         "trusting communication with them.\n\n"
         "Args:\n    peer_id: The peer's unique identifier\n\n"
         "Returns:\n    KavoCryptoPeerStatus indicating the peer's encryption state"},
    };
    return build_class_for<PyCipher>(std::move(spec));
}

}  // namespace kavo_voice
