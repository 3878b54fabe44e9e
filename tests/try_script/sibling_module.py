# Imported by imports_sibling.py from its own folder.
