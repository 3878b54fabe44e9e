# Imports a module of its own folder, and says where it came from and which
# folder leads PYTHONPATH, as the interpreter sees both.
import os

import sibling_module


def folder(path):
    return os.path.normcase(os.path.dirname(os.path.abspath(path)))


here = folder(__file__)
leading = os.path.normcase(os.path.abspath(os.environ["PYTHONPATH"].split(os.pathsep)[0]))
print("sibling from this folder: %s" % (folder(sibling_module.__file__) == here))
print("this folder first in PYTHONPATH: %s" % (leading == here))
