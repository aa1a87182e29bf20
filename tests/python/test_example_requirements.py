"""examples/requirements.txt names every package the example programs import besides kavo_voice, including those of
the test servers voice_room.py starts (its fixtures modules and the server scripts they run)."""
import ast
import importlib.metadata
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
FIXTURES = ROOT / "tests" / "fixtures"


def imported_modules(path):
    """Top-level names of the modules a file imports (relative imports left out)."""
    names = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            names.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.add(node.module)
    return names


def third_party_imports():
    """What the examples import, following their fixtures modules and the scripts those run, to the first part
    of each name outside the standard library, kavo_voice and the fixtures."""
    todo = sorted(EXAMPLES.glob("*.py"))
    seen, found = set(), set()
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.add(path)
        for name in imported_modules(path):
            top = name.split(".")[0]
            if top == "fixtures":
                if "." in name:
                    todo.append(FIXTURES / (name.split(".")[1] + ".py"))
            elif top not in sys.stdlib_module_names and top != "kavo_voice":
                found.add(top)
        if path.parent == FIXTURES:
            todo += [FIXTURES / script for script in re.findall(r'script = "(\w+\.py)"', path.read_text())]
    return found, seen


def normalized(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def test_every_package_the_examples_import_is_listed():
    listed = set()
    for line in (EXAMPLES / "requirements.txt").read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            listed.add(normalized(re.split(r"[<>=!~;\[ ]", line, maxsplit=1)[0]))
    modules, files = third_party_imports()
    # The walk reached the servers the main example starts, not only the examples themselves.
    assert {"voice_server.py", "test_gateway.py", "room_tokens.py"} <= {f.name for f in files}
    distributions = importlib.metadata.packages_distributions()
    missing = {}
    for module in sorted(modules):
        names = {normalized(d) for d in distributions.get(module, [module])}
        if not names & listed:
            missing[module] = sorted(names)
    assert not missing, f"imported by the examples but not in examples/requirements.txt: {missing}"
