#!/usr/bin/env python3
"""Checks that every relative link of every Markdown file under a folder
leads to a file that is there.

    check_doc_links.py [--quiet] [--skip NAME]... DIR...

For each *.md below each DIR: inline links and images, [text](target) and
![alt](target), and reference definitions, [name]: target, outside code
blocks and code spans.  A target with a scheme (https:, mailto:) is not
looked at; any other must name a file or folder inside the same DIR (a link
that leaves it leads nowhere once the folder is installed alone), and its
#fragment, when the target is Markdown, one of that file's headings (as
GitHub makes their anchors).  Prints each broken link as FILE:LINE: TARGET:
REASON and exits 1 when there is one, 0 otherwise.  --skip NAME leaves out
the folders of that name (build trees in a source checkout).
"""
import os
import re
import sys
import urllib.parse

SKIPPED_DIRS = {".git", "node_modules", "__pycache__"}
FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
INLINE = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]"
                    r"\(\s*(<[^>]*>|[^\s()]*(?:\([^\s()]*\)[^\s()]*)*)"
                    r"(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*\)")
DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
HEADING = re.compile(r"^ {0,3}#{1,6}\s+(.*?)\s*#*\s*$")


def markdown_files(root, skip=()):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and d not in skip)
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def links(text):
    """(line number, target) of every link outside code."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        opened = FENCE.match(line)
        if fence is not None:
            if opened and opened.group(1)[0] == fence[0] and len(opened.group(1)) >= len(fence):
                fence = None
            continue
        if opened:
            fence = opened.group(1)
            continue
        if line.startswith("    ") or line.startswith("\t"):
            continue                       # an indented code block (or list text: rare)
        line = CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)
        for found in INLINE.finditer(line):
            yield number, found.group(1)
        found = DEFINITION.match(line)
        if found:
            yield number, found.group(1)


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)     # a link: its text
    text = text.replace("`", "").strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path, cache):
    if path not in cache:
        found, counts = set(), {}
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        fence = None
        for line in text.splitlines():
            opened = FENCE.match(line)
            if fence is not None:
                if opened and opened.group(1)[0] == fence[0]:
                    fence = None
                continue
            if opened:
                fence = opened.group(1)
                continue
            heading = HEADING.match(line)
            if heading:
                base = slug(heading.group(1))
                n = counts.get(base, 0)
                counts[base] = n + 1
                found.add(base if n == 0 else "%s-%d" % (base, n))
        found.update(re.findall(r'<a\s+(?:name|id)="([^"]+)"', text))
        cache[path] = found
    return cache[path]


def check(root, skip=()):
    """([(file, line, target, reason)] for the broken links under root, the
    number of relative links looked at, the number of Markdown files)."""
    root = os.path.realpath(root)
    broken, cache, count, files = [], {}, 0, 0
    for md in markdown_files(root, skip):
        files += 1
        with open(md, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for number, target in links(text):
            raw = target[1:-1] if target.startswith("<") else target
            if not raw or SCHEME.match(raw):
                continue
            count += 1
            part, _, fragment = raw.partition("#")
            part = urllib.parse.unquote(part.partition("?")[0])
            where = os.path.realpath(os.path.join(os.path.dirname(md), part)) if part else md
            reason = None
            if os.path.commonpath([root, where]) != root:
                reason = "leads out of %s" % root
            elif not os.path.exists(where):
                reason = "no such file"
            elif fragment and where.endswith(".md") and os.path.isfile(where):
                if urllib.parse.unquote(fragment).lower() not in anchors(where, cache):
                    reason = "no heading #%s in %s" % (fragment, os.path.relpath(where, root))
            if reason:
                broken.append((os.path.relpath(md, root), number, raw, reason))
    return broken, count, files


def main(argv):
    quiet, skip, roots = False, [], []
    args = argv[1:]
    while args:
        arg = args.pop(0)
        if arg == "--quiet":
            quiet = True
        elif arg == "--skip" and args:
            skip.append(args.pop(0))
        elif arg.startswith("-"):
            roots = []
            break
        else:
            roots.append(arg)
    if not roots:
        print("usage: check_doc_links.py [--quiet] [--skip NAME]... DIR...", file=sys.stderr)
        return 64
    status = 0
    for root in roots:
        if not os.path.isdir(root):
            print("%s: no such folder" % root, file=sys.stderr)
            return 2
        broken, count, files = check(root, skip)
        for md, number, target, reason in broken:
            print("%s: %s:%d: %s: %s" % (root, md, number, target, reason))
        if broken:
            status = 1
            print("%s: %d of %d relative links in %d Markdown files broken"
                  % (root, len(broken), count, files))
        elif files == 0:
            status = 1
            print("%s: no Markdown file" % root)
        elif not quiet:
            print("%s: all %d relative links in %d Markdown files resolve" % (root, count, files))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
