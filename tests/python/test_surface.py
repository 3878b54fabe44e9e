"""The module's public surface and docstrings, exactly as host scripts see them."""

import sys

import Kadenzo
from host_case import HostTestCase, add_cases

# What every extension module carries, whatever the Python version.
STANDARD_MODULE_ATTRIBUTES = set(["__builtins__", "__cached__", "__doc__", "__file__",
                                  "__loader__", "__name__", "__package__", "__spec__"])

Instance = Kadenzo.Kadenzo_Instance

# A Python 2 type has no qualified name of its own, so on that line pybind11 puts a
# "__qualname__" string into the class dict; on Python 3 the type carries it and
# vars() does not show it. Harmless: it is the class's name, reads the same on both
# lines, and nothing in the module reads it.
CLASS_DICT_EXTRA = set(["__qualname__"]) if sys.version_info[0] == 2 else set()

# (case, method, its docstring)
DOCSTRINGS = [
    ("init", "__init__", "__init__(self: Kadenzo.Kadenzo_Instance) -> None\n"),
    ("set_hook_status", "set_hook_status",
     "set_hook_status(self: Kadenzo.Kadenzo_Instance, arg0: bool) -> bool\n\nSet Kadenzo status\n"),
    ("set_target_fps", "set_target_fps",
     "set_target_fps(self: Kadenzo.Kadenzo_Instance, arg0: int) -> bool\n\n"
     "Set Kadenzo target FPS\n"),
]


class SurfaceTest(HostTestCase):
    def test_module_holds_only_the_class(self):
        self.assertEqual(set(dir(Kadenzo)) - STANDARD_MODULE_ATTRIBUTES, set(["Kadenzo_Instance"]))
        self.assertEqual(Kadenzo.__name__, "Kadenzo")
        self.assertEqual(Kadenzo.__doc__, "Kadenzo module")

    def test_class_has_exactly_its_three_methods(self):
        self.assertEqual(Instance.__name__, "Kadenzo_Instance")
        self.assertEqual(Instance.__module__, "Kadenzo")
        self.assertEqual([name for name in dir(Instance) if not name.startswith("_")],
                         ["set_hook_status", "set_target_fps"])
        self.assertEqual(Instance.__qualname__, "Kadenzo_Instance")
        self.assertEqual(set(vars(Instance)) - set(["__doc__", "__module__"]),
                         set(["__init__", "set_hook_status", "set_target_fps"]) | CLASS_DICT_EXTRA)
        self.assertEqual([base.__name__ for base in Instance.__bases__], ["pybind11_object"])

    def test_instances_take_no_attributes(self):
        inst = Instance()
        self.assertFalse(hasattr(inst, "__dict__"))
        with self.assertRaises(AttributeError):
            inst.target = 60
        with self.assertRaises(AttributeError):
            inst.set_target_fps = None

    def method_docstring(self, method, doc):
        self.assertEqual(getattr(Instance, method).__doc__, doc)

    def test_construction_takes_no_arguments(self):
        with self.assertRaises(TypeError):
            Instance(60)


add_cases(SurfaceTest, "method_docstring", DOCSTRINGS)
