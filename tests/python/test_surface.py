"""The module's public surface and docstrings, exactly as host scripts see them."""

import sys

import pytest

import Kadenzo

# What every extension module carries, whatever the Python version.
STANDARD_MODULE_ATTRIBUTES = {"__builtins__", "__cached__", "__doc__", "__file__", "__loader__",
                              "__name__", "__package__", "__spec__"}

Instance = Kadenzo.Kadenzo_Instance

# A Python 2 type has no qualified name of its own, so on that line pybind11 puts a
# "__qualname__" string into the class dict; on Python 3 the type carries it and
# vars() does not show it. Harmless: it is the class's name, reads the same on both
# lines, and nothing in the module reads it.
CLASS_DICT_EXTRA = {"__qualname__"} if sys.version_info[0] == 2 else set()


def test_module_holds_only_the_class():
    assert set(dir(Kadenzo)) - STANDARD_MODULE_ATTRIBUTES == {"Kadenzo_Instance"}
    assert Kadenzo.__name__ == "Kadenzo"
    assert Kadenzo.__doc__ == "Kadenzo module"


def test_class_has_exactly_its_three_methods():
    assert Instance.__name__ == "Kadenzo_Instance"
    assert Instance.__module__ == "Kadenzo"
    assert [name for name in dir(Instance) if not name.startswith("_")] == \
        ["set_hook_status", "set_target_fps"]
    assert Instance.__qualname__ == "Kadenzo_Instance"
    assert set(vars(Instance)) - {"__doc__", "__module__"} == \
        {"__init__", "set_hook_status", "set_target_fps"} | CLASS_DICT_EXTRA
    assert [base.__name__ for base in Instance.__bases__] == ["pybind11_object"]


def test_instances_take_no_attributes():
    inst = Instance()
    assert not hasattr(inst, "__dict__")
    with pytest.raises(AttributeError):
        inst.target = 60
    with pytest.raises(AttributeError):
        inst.set_target_fps = None


@pytest.mark.parametrize("method, doc", [
    ("__init__", "__init__(self: Kadenzo.Kadenzo_Instance) -> None\n"),
    ("set_hook_status",
     "set_hook_status(self: Kadenzo.Kadenzo_Instance, arg0: bool) -> bool\n\nSet Kadenzo status\n"),
    ("set_target_fps",
     "set_target_fps(self: Kadenzo.Kadenzo_Instance, arg0: int) -> bool\n\n"
     "Set Kadenzo target FPS\n"),
])
def test_method_docstrings(method, doc):
    assert getattr(Instance, method).__doc__ == doc


def test_construction_takes_no_arguments():
    with pytest.raises(TypeError):
        Instance(60)
