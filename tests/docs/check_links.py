"""Checks that every link of the project's Markdown pages resolves: README.md,
CHANGELOG.md and docs/*.md. A relative link must name a file or folder of the
tree; a link with #anchor into a Markdown page must name one of that page's
headings, as GitHub makes anchors of them. Links to other sites are not
followed. Prints one line per broken link and exits 1 if there is any.

Usage: python3 check_links.py REPOSITORY_ROOT
"""

import collections
import glob
import os
import re
import sys

LINK = re.compile(r"(?<!!)\[(?:[^\]\[]|\[[^\]]*\])*\]\(([^()\s]+)(?:\s+\"[^\"]*\")?\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")


def prose_lines(text):
    """The page's lines outside fenced code blocks, with their line numbers;
    inline code is blanked, as neither holds links."""
    fenced = False
    for number, line in enumerate(text.split("\n"), 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if not fenced:
            yield number, re.sub(r"`[^`]*`", lambda m: " " * len(m.group(0)), line)


def slug(heading):
    """GitHub's anchor of a heading: markup dropped, lower case, punctuation but
    hyphens and underscores dropped, each space a hyphen."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = text.replace("`", "").strip().lower()
    text = re.sub(r"[^\w\- ]", "", text, flags=re.UNICODE)
    return text.replace(" ", "-")


def anchors(path):
    seen = collections.Counter()
    found = set()
    with open(path, encoding="utf-8") as f:
        text = f.read()
    fenced = False
    for line in text.split("\n"):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        match = None if fenced else HEADING.match(line)
        if match:
            base = slug(match.group(2))
            found.add(base if seen[base] == 0 else "%s-%d" % (base, seen[base]))
            seen[base] += 1
    return found


def broken_links(root):
    pages = [os.path.join(root, name) for name in ("README.md", "CHANGELOG.md")]
    pages += sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    cache = {}
    problems = []
    for page in pages:
        if not os.path.exists(page):
            continue
        with open(page, encoding="utf-8") as f:
            text = f.read()
        for number, line in prose_lines(text):
            for match in LINK.finditer(line):
                target = match.group(1)
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                    continue
                where = "%s:%d: %s" % (os.path.relpath(page, root), number, target)
                path, _, anchor = target.partition("#")
                full = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                if not os.path.exists(full):
                    problems.append("%s: no such file" % where)
                    continue
                if anchor and full.endswith(".md"):
                    if full not in cache:
                        cache[full] = anchors(full)
                    if anchor not in cache[full]:
                        problems.append("%s: no heading with that anchor" % where)
    return pages, problems


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    pages, problems = broken_links(os.path.abspath(argv[1]))
    for problem in problems:
        print(problem)
    if problems:
        print("check_links: %d broken links" % len(problems))
        return 1
    print("check_links: every link of %d pages resolves" % len(pages))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
