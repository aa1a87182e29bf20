// The module kavo_voice: its object, its initialisation entry and the registration of its attributes.
//
// The module is made once per process and belongs to the first interpreter that imports it: a repeated import
// (after removal from sys.modules) returns the same module object, and an import from another interpreter of
// the same process fails with ImportError.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

#include "kavo_voice/binding/internal_failure.h"
#include "kavo_voice/binding/py_ref.h"
#include "kavo_voice/binding/type_builder.h"
#include "kavo_voice/error.h"
#include "kavo_voice/classes.h"

namespace kavo_voice {
namespace {

using binding::PyRef;

// Module docstring, as help(kavo_voice) shows it. Its example joins a room, sends encoded packets
// and decodes received datagrams per media ID.
const char* const kModuleDoc =
    "KAVO Python module.\n"
    "\n"
    "Python bindings for KAVO voice chat: room connections and networking, audio encoding and decoding with the\n"
    "Opus codec, the audio-processing pipeline (voice activity detection, audio processing module, custom\n"
    "effects) and token generation for authentication.\n"
    "\n"
    "Example:\n"
    "    import asyncio\n"
    "    import kavo_voice\n"
    "\n"
    "    generator = kavo_voice.KavoTokenGenerator.generate()\n"
    "    token = generator.sign('{\"rid\": \"lobby\", \"adr\": \"voice.example.com:4433\"}')\n"
    "\n"
    "    async def main():\n"
    "        async with kavo_voice.KavoConnectionPool() as pool:\n"
    "            room = pool.join_room(\"https://gateway.example.com\", token)\n"
    "            peer_id, media_ids = await room.joined()\n"
    "            encoder = kavo_voice.KavoEncoder(kavo_voice.KavoAudioEncoderConfig(sample_rate=48000))\n"
    "            encoder.push([0.0] * 960)\n"
    "            while (packet := encoder.pop(media_ids)) is not None:\n"
    "                room.send_datagram(packet[0])\n"
    "            decoders = {}\n"
    "            async for datagram in room.datagrams():\n"
    "                decoder = decoders.setdefault(datagram.media_id, kavo_voice.KavoDecoder(\n"
    "                    kavo_voice.KavoAudioDecoderConfig(datagram.media_id)))\n"
    "                decoder.push(datagram.data)\n"
    "                samples, silent = decoder.pop(960)\n"
    "\n"
    "    asyncio.run(main())\n";

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kavo_voice",
    kModuleDoc,
    0,  // no per-module state; lets a repeated import call the entry again and get the cached module
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Holds the ID of the interpreter that first imported the module. -1 means no import has happened
// yet, since interpreter IDs are never negative.
std::atomic<std::int64_t> owning_interpreter{-1};
// A strong reference kept for the process's life and handed out again on a repeated import.
PyObject* the_module = nullptr;

// Appends the name to __all__ (creating the list on first use), then sets the attribute.
bool add(PyObject* module, const char* name, PyObject* value) {
    PyObject* dict = PyModule_GetDict(module);
    // A borrowed reference, or null while the module dict has no __all__ yet.
    PyObject* all = PyDict_GetItemString(dict, "__all__");
    if (all == nullptr) {
        PyRef list = PyRef::steal(PyList_New(0));
        // Once stored, the dict owns a reference, so `all` stays valid after `list` is released at
        // the end of this block.
        if (!list || PyDict_SetItemString(dict, "__all__", list.get()) < 0) return false;
        all = list.get();
    }
    PyRef text = PyRef::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all, text.get()) < 0) return false;
    // PyModule_AddObjectRef does not steal value, so the caller keeps its own reference.
    return PyModule_AddObjectRef(module, name, value) == 0;
}

// Attributes and __all__ follow this order: KavoError, then every registered class in list order,
// then __version__. As a result, __all__ also names "__version__".
bool init_module(PyObject* module) {
    PyObject* error_type = kavo_error_type();
    if (error_type == nullptr || !add(module, "KavoError", error_type)) return false;
    for (const RegisteredClass& entry : registered_classes()) {
        PyTypeObject* type = entry.type();
        // A factory that returns null has set its own error, and that error becomes the import's
        // error.
        if (type == nullptr || !add(module, entry.name, reinterpret_cast<PyObject*>(type))) return false;
    }
    PyRef version = PyRef::steal(PyUnicode_FromString("1.0.0"));
    if (!version || !add(module, "__version__", version.get())) return false;
    // add records no stub lines, so the lines for the attributes set here are written by hand.
    binding::record_stub_module_line("__version__: builtins.str");
    binding::record_stub_module_line("__all__: typing.List[builtins.str]");
    binding::record_stub_module_line("\nclass KavoError(Exception): ...");
    return true;
}

PyObject* create_module() {
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    std::int64_t expected = -1;
    // Swaps -1 for this interpreter's ID; on failure, expected receives the stored owner. For
    // example, the main interpreter (ID 0) imports and 0 is stored. When it imports again, the
    // swap fails, expected becomes 0, which equals id, so the import proceeds. A subinterpreter
    // with ID 1 sees 0 ≠ 1 and gets ImportError.
    if (!owning_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "kavo_voice can be imported by one interpreter per process only; "
                        "it is already in use by another interpreter");
        return nullptr;
    }
    // A repeated import in the owning interpreter gets a new reference to the same module rather
    // than a second module.
    if (the_module != nullptr) return Py_NewRef(the_module);
    PyRef module = PyRef::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    // On failure the PyRef drops the half-filled module and the_module stays null, so a later
    // import from this interpreter builds afresh. The owner ID stays recorded.
    if (!init_module(module.get())) return nullptr;
    the_module = Py_NewRef(module.get());
    // One reference stays in the_module; release hands the other to the caller.
    return module.release();
}

}  // namespace
}  // namespace kavo_voice

PyMODINIT_FUNC PyInit_kavo_voice() {
    // Catching every C++ exception keeps it from leaving this C entry point. Each one is reported
    // through raise_internal_failure, with the exception's text where there is one.
    try {
        return kavo_voice::create_module();
    } catch (const std::exception& e) {
        return kavo_voice::binding::raise_internal_failure(std::string("module initialisation failed: ") + e.what());
    } catch (...) {
        return kavo_voice::binding::raise_internal_failure("module initialisation failed");
    }
}
