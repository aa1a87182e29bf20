// KavoTokenGenerator: access keys (generated or read) that sign room tokens.
#include "kavo_voice/token_generator.h"

#include <exception>
#include <string>

#include "kavo_voice/binding/convert.h"
#include "kavo_voice/binding/property.h"
#include "kavo_voice/binding/type_builder.h"
#include "kavo_voice/error.h"
#include "vask/common/auth/access_key.h"
#include "vask/common/wire/base64.h"
#include "vask/common/random.h"
#include "vask/common/auth/token.h"

namespace kavo_voice {

using namespace binding;
namespace token = vask::common::auth;

namespace {

// access_key keeps the text exactly as given, and the access_key property returns it; key is the
// parsed form that signing and the other two properties read.
struct PyTokenGenerator {
    std::string access_key;
    token::AccessKey key;
};

// Parses the key text into a new instance, or raises "invalid access key: ..." (new reference or null).
PyObject* generator_from_text(std::string text) {
    // Parsing reads `text` before it is moved into the instance. A parse failure returns null with
    // the Python error set from the parse error text.
    auto parsed = token::parse_access_key(text);
    if (!parsed) return key_error_to_py_err(parsed.error().to_string()).restore();
    return wrap<PyTokenGenerator>(PyTokenGenerator{std::move(text), std::move(parsed).value()});
}

// Static method taking one str argument. parse_fastcall checks calls against this, and `a` holds
// one slot per listed parameter.
const Signature from_access_key_sig{"KavoTokenGenerator", "from_access_key", CallKind::Static,
                                    {{"access_key", "builtins.str"}}, "KavoTokenGenerator"};

PyObject* from_access_key(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // One slot is declared even when a signature has no parameters, because C++ has no zero-length
    // arrays.
    PyObject* a[1];
    if (!parse_fastcall(from_access_key_sig, args, nargs, kwnames, a)) return nullptr;
    std::string text;
    if (!arg_string(a[0], "access_key", text)) return nullptr;
    return generator_from_text(std::move(text));
}

const Signature generate_sig{"KavoTokenGenerator", "generate", CallKind::Static, {}, "KavoTokenGenerator"};

// Takes no arguments. The key text is generated and then parsed the same way from_access_key
// parses its input, so both constructors fill the instance identically.
PyObject* generate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(generate_sig, args, nargs, kwnames, a)) return nullptr;
    std::string text;
    // A C++ exception must not unwind into the Python caller's C frames, so it becomes an internal
    // failure.
    try {
        text = token::generate_access_key();
    } catch (const std::exception& e) {
        return raise_internal_failure(e.what());
    }
    return generator_from_text(std::move(text));
}

const Signature sign_sig{"KavoTokenGenerator", "sign", CallKind::Method, {{"payload", "builtins.str"}},
                         "builtins.str"};

PyObject* sign(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(sign_sig, args, nargs, kwnames, a)) return nullptr;
    std::string payload;
    if (!arg_string(a[0], "payload", payload)) return nullptr;
    // Borrows the instance for reading only; when it cannot be taken, null is returned as the
    // error result.
    Use<PyTokenGenerator> use(self, Access::Shared);
    if (!use) return nullptr;
    // The string_view points into the local payload, which lives until the call returns.
    return to_py_str(token::sign(use->key.key_id, use->key.key, std::string_view(payload)));
}

// read_with runs the lambda on the stored instance and returns its result.
PyObject* get_access_key(PyObject* self, void*) {
    return read_with<PyTokenGenerator>(self, [](PyTokenGenerator& g) { return to_py_str(g.access_key); });
}
PyObject* get_key_id(PyObject* self, void*) {
    return read_with<PyTokenGenerator>(self, [](PyTokenGenerator& g) { return to_py_str(g.key.key_id); });
}
// The public key is derived from the parsed key on each read and encoded as URL-safe Base64.
PyObject* get_public_key(PyObject* self, void*) {
    return read_with<PyTokenGenerator>(self, [](PyTokenGenerator& g) {
        return to_py_str(vask::common::base64::encode_url(g.key.key.public_key()));
    });
}

}  // namespace

// Built once and cached in ClassSlot, so later calls return the same type object.
PyTypeObject* token_generator_type() {
    if (ClassSlot<PyTokenGenerator>::type != nullptr) return ClassSlot<PyTokenGenerator>::type;
    ClassSpec spec{"KavoTokenGenerator",
                   "Signs room tokens with an access key.\n\n"
                   "Access keys are secret credentials: never embed them in client code. Generate tokens on a\n"
                   "secure server and hand only the signed tokens to clients.\n\n"
                   "Example:\n"
                   "    generator = KavoTokenGenerator.from_access_key(access_key)  # or KavoTokenGenerator.generate()\n"
                   "    token = generator.sign('{\"uid\": \"bot\", \"rid\": \"lobby\"}')\n",
                   nullptr};
    // Every property has a null setter, so all three are read-only from Python.
    spec.properties = {
        {"access_key", &get_access_key, nullptr, "builtins.str",
         "Get the access key string.\n\nA 44-character Base64 string. Keep it secret."},
        {"key_id", &get_key_id, nullptr, "builtins.str",
         "Get the key ID.\n\nEmbedded in generated tokens to identify which public key verifies them."},
        {"public_key", &get_public_key, nullptr, "builtins.str",
         "Get the public key as a Base64-encoded string.\n\n"
         "Register it with the service operator so that tokens signed by this key can be verified."},
    };
    spec.methods = {
        {&from_access_key_sig, &from_access_key,
         "Create a new token generator from an existing access key.\n\n"
         "Args:\n    access_key: A 44-character Base64 string\n\n"
         "Raises:\n    KavoError: If the key is invalid or malformed"},
        {&generate_sig, &generate, "Create a new token generator with a freshly generated access key."},
        {&sign_sig, &sign,
         "Sign a token payload and return the complete JWT.\n\n"
         "Args:\n    payload: The JSON text to sign, typically holding the claims\n\n"
         "Returns:\n    The signed token"},
    };
    return build_class_for<PyTokenGenerator>(std::move(spec));
}

}  // namespace kavo_voice
