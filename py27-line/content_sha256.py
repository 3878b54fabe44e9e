#!/usr/bin/python3
"""Prints one SHA-256 for the files inside a tar archive, whatever its packaging.

The same source tree comes packed in more than one way: GitHub's tag archive and
`git archive` of the tag differ in their gzip bytes, and a tree packed again by
another tar has other owners, times and order. This digest reads only what a
build sees: each regular file's path, contents and executable bit, and each
symbolic link's target. Directory entries, owners, times, the order of members,
the tar format and the compression (gzip, xz, bzip2 or none) do not count.

Usage: py27-line/content_sha256.py [--list] ARCHIVE
With --list, prints the lines the digest is taken of, one a file, sorted:
"PATH x|- SHA256" (x: executable) or "PATH link TARGET". The digest is the
SHA-256 of that listing. The archive is read, never unpacked.
"""

import hashlib
import sys
import tarfile


def content_lines(path):
    lines = []
    with tarfile.open(path, "r:*") as archive:
        for member in archive:
            name = member.name
            while name.startswith("./"):
                name = name[2:]
            if member.isdir() or not name:
                continue
            if member.issym():
                lines.append("%s link %s" % (name, member.linkname))
            elif member.isfile() or member.islnk():
                data = archive.extractfile(member)
                digest = hashlib.sha256()
                for block in iter(lambda: data.read(1 << 20), b""):
                    digest.update(block)
                executable = "x" if member.mode & 0o111 else "-"
                lines.append("%s %s %s" % (name, executable, digest.hexdigest()))
            else:
                raise ValueError("%s: %s is neither a file, a directory nor a link" % (path, name))
    return "".join(line + "\n" for line in sorted(lines))


if __name__ == "__main__":
    arguments = sys.argv[1:]
    listing = arguments[:1] == ["--list"]
    if listing:
        arguments = arguments[1:]
    if len(arguments) != 1:
        sys.exit("usage: %s [--list] ARCHIVE" % sys.argv[0])
    try:
        text = content_lines(arguments[0])
    except (OSError, tarfile.TarError, ValueError) as error:
        sys.exit("content_sha256.py: %s" % error)
    if listing:
        sys.stdout.write(text)
    else:
        print(hashlib.sha256(text.encode("utf-8")).hexdigest())
