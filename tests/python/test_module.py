import kavo_voice


def test_module_imports_with_version():
    assert kavo_voice.__version__ == "1.0.0"
