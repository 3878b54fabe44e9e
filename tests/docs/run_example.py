"""Runs the example script of a docs page, as a reader who saved it would: the
first ```python block after the page's line "<!-- docs_example runs the block below -->".
Runs under Python 2.7 and 3, as the example itself must."""

import io
import sys

MARKER = "<!-- docs_example runs the block below -->"


def example(page):
    with io.open(page, encoding="utf-8") as f:
        text = f.read()
    if MARKER not in text:
        sys.exit("%s has no line %s" % (page, MARKER))
    block = text.split(MARKER, 1)[1].split("```python\n", 1)[1]
    return block.split("```", 1)[0]


def main():
    page = sys.argv[1]
    code = compile(example(page), "%s (example)" % page, "exec")
    exec(code, {"__name__": "__main__"})


if __name__ == "__main__":
    main()
