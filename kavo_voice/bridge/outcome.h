// What the work of an awaitable ends with: a value to convert into a Python object, an error for KavoError, the
// end of a stream, or an internal failure. A value that the future does not take (it was cancelled, its loop
// closed, the interpreter is finalizing) is handed back to where it came from, so nothing taken is lost.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>

namespace kavo_voice::bridge {

class Payload {
public:
    virtual ~Payload() = default;
    // Under the interpreter lock: the result as a new reference, or null with an exception set, which the
    // awaitable raises (the payload then counts as delivered). It must copy what it reads of its item before
    // anything that may release the interpreter lock: a cancellation that runs then hands the item back.
    virtual PyObject* to_python() = 0;
    // Called at most once, on any thread, without the interpreter lock, when the payload is not delivered.
    virtual void give_back() {}
};

struct Outcome {
    enum class Kind { Value, Error, End, Failure };
    Kind kind = Kind::End;
    std::shared_ptr<Payload> payload;  // Value; shared only to keep it alive while it is converted
    std::string message;               // Error: KavoError's text; Failure: the internal failure's text

    static Outcome value(std::shared_ptr<Payload> payload) { return {Kind::Value, std::move(payload), {}}; }
    static Outcome error(std::string message) { return {Kind::Error, nullptr, std::move(message)}; }
    static Outcome end() { return {Kind::End, nullptr, {}}; }
    static Outcome failure(std::string message) { return {Kind::Failure, nullptr, std::move(message)}; }
};

// Under the interpreter lock: the outcome as the future's result or exception (new reference), `is_error`
// telling which. A value without a Python form gives its exception, and the payload is then released (counted
// as delivered). Null with an error set only when not even the exception could be made.
PyObject* make_result(Outcome& outcome, bool& is_error);

// The exception an awaited operation raises when an invariant broke inside its work: derived from Exception
// (unlike the internal failure of a synchronous call), with the text "awaited operation failed: " and the
// failure's text. Created on first use.
PyObject* awaited_failure_type();

}  // namespace kavo_voice::bridge
