"""The typing stub installed beside the module must match what the binding layer records.

Regenerate it after changing a class with:  KAVO_UPDATE_STUB=1 pytest tests/python/test_stub.py
"""
import ast
import ctypes
import inspect
import os
from pathlib import Path

import kavo_voice

STUB = Path(__file__).resolve().parents[2] / "kavo_voice" / "kavo_voice.pyi"


def recorded_stub():
    render = ctypes.PyDLL(kavo_voice.__file__).kavo_voice_render_stub
    render.restype = ctypes.c_char_p
    return render().decode()


def test_stub_file_is_current():
    text = recorded_stub()
    if os.environ.get("KAVO_UPDATE_STUB") == "1":
        STUB.write_text(text)
    assert STUB.read_text() == text, "kavo_voice.pyi is stale: regenerate it (see this file's docstring)"


def test_stub_parses_and_covers_every_class_and_member():
    tree = ast.parse(recorded_stub())
    declared = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    for name in kavo_voice.__all__:
        if name == "__version__":
            continue
        assert name in declared, name
        cls = getattr(kavo_voice, name)
        members = {n.name for n in declared[name].body if isinstance(n, ast.FunctionDef)}
        for attr, value in vars(cls).items():
            if attr.startswith("__"):
                continue
            if inspect.isroutine(value) or inspect.isdatadescriptor(value):
                assert attr in members, f"{name}.{attr}"


def test_stub_argument_names_match_the_signatures():
    tree = ast.parse(recorded_stub())
    for node in tree.body:
        if not isinstance(node, ast.ClassDef) or node.name == "KavoError":
            continue
        cls = getattr(kavo_voice, node.name)
        for fn in node.body:
            if not isinstance(fn, ast.FunctionDef) or fn.name.startswith("__") and fn.name != "__init__":
                continue
            names = [a.arg for a in fn.args.args if a.arg != "self"]
            if fn.name == "__init__":
                target = cls
            else:
                target = getattr(cls, fn.name)
                if isinstance(target, property) or not callable(target):
                    continue
            if fn.decorator_list and any(getattr(d, "attr", None) == "setter" or getattr(d, "id", None) == "property"
                                         for d in fn.decorator_list):
                continue
            params = [p for p in inspect.signature(target).parameters if p != "self"]
            assert names == params, f"{node.name}.{fn.name}"


def test_stub_carries_the_runtime_docstrings():
    tree = ast.parse(recorded_stub())
    checked = 0
    for node in tree.body:
        if not isinstance(node, ast.ClassDef) or node.name == "KavoError":
            continue
        cls = getattr(kavo_voice, node.name)
        assert ast.get_docstring(node) == inspect.getdoc(cls), node.name
        for fn in node.body:
            if not isinstance(fn, ast.FunctionDef) or fn.name.startswith("__"):
                continue
            is_setter = any(getattr(d, "attr", None) == "setter" for d in fn.decorator_list)
            runtime = inspect.getdoc(getattr(cls, fn.name))
            assert ast.get_docstring(fn) == (None if is_setter else runtime), f"{node.name}.{fn.name}"
            checked += runtime is not None
    assert checked > 50
