// Enumeration classes: a class whose members are class attributes holding instances of it, each with a
// representation "<Class>.<Member>", conversion to int, == and != against members and integers, and no hash.
//
// A native enumeration type E is a struct with one integer field `value`. Its file specialises EnumInfo<E>
// (class name and members in declaration order) and builds the class with enum_type<E>.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <vector>

#include "kavo_voice/binding/cell.h"
#include "kavo_voice/binding/convert.h"
#include "kavo_voice/binding/property.h"
#include "kavo_voice/binding/py_ref.h"
#include "kavo_voice/binding/type_builder.h"

namespace kavo_voice::binding {

struct EnumMember {
    const char* name;
    long long value;
};

// Specialised per enumeration: `static constexpr const char* name` and `static constexpr EnumMember members[]`.
template <class E>
struct EnumInfo;

template <class E>
const char* member_name(long long value) {
    for (const EnumMember& m : EnumInfo<E>::members) {
        if (m.value == value) return m.name;
    }
    return "?";
}

template <class E>
PyObject* enum_repr(PyObject* self) {
    return read_with<E>(self, [](E& e) {
        std::string text = std::string(EnumInfo<E>::name) + "." + member_name<E>(static_cast<long long>(e.value));
        return to_py_str(text);
    });
}

template <class E>
PyObject* enum_int(PyObject* self) {
    return read_with<E>(self, [](E& e) { return PyLong_FromLongLong(static_cast<long long>(e.value)); });
}

// Equal to a member of the same class with the same value, or to an integer (int, bool) with that value;
// anything else, and every ordering, is NotImplemented.
template <class E>
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !is_instance<E>(self)) Py_RETURN_NOTIMPLEMENTED;
    long long mine = 0;
    {
        Use<E> use(self, Access::Shared);
        if (!use) return nullptr;
        mine = static_cast<long long>(use->value);
    }
    long long theirs = 0;
    if (is_instance<E>(other)) {
        Use<E> use(other, Access::Shared);
        if (!use) return nullptr;
        theirs = static_cast<long long>(use->value);
    } else if (!index_as_i64(other, theirs)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    bool equal = mine == theirs;
    return to_py(op == Py_EQ ? equal : !equal);
}

// Builds the class once and sets its members as class attributes. `member_lines` declares the members for
// the typing stub.
template <class E>
PyTypeObject* enum_type(const char* doc, const std::vector<StubLine>& member_lines) {
    if (ClassSlot<E>::type != nullptr) return ClassSlot<E>::type;
    std::vector<StubLine> stub = member_lines;
    stub.push_back({"def __int__(self) -> builtins.int: ..."});
    stub.push_back({"def __eq__(self, other: builtins.object) -> builtins.bool: ..."});
    stub.push_back({"def __ne__(self, other: builtins.object) -> builtins.bool: ..."});
    stub.push_back({"__hash__: typing.ClassVar[None]  # type: ignore[assignment]"});
    ClassSpec spec{EnumInfo<E>::name, doc, nullptr};
    spec.extra_slots = {
        {Py_tp_repr, reinterpret_cast<void*>(&enum_repr<E>)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&enum_richcompare<E>)},
        {Py_nb_int, reinterpret_cast<void*>(&enum_int<E>)},
        {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
    };
    spec.stub_extra = std::move(stub);
    PyTypeObject* type = build_class_for<E>(std::move(spec));
    if (type == nullptr) return nullptr;
    for (const EnumMember& m : EnumInfo<E>::members) {
        E value{};
        value.value = static_cast<decltype(value.value)>(m.value);
        PyRef member = PyRef::steal(wrap<E>(value));
        if (!member || PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), m.name, member.get()) < 0) {
            return nullptr;
        }
    }
    return type;
}

// Reads an enumeration argument: only an instance of its own class.
template <class E, class V>
bool arg_enum(PyObject* object, const char* name, V& out) {
    if (!arg_instance<E>(object, name)) return false;
    Use<E> use(object, Access::Shared);
    if (!use) return false;
    out = use->value;
    return true;
}

}  // namespace kavo_voice::binding
