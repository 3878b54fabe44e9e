import sys

name = "Kadenzo"
print(f"{name} on {sys.version_info[0]}")
