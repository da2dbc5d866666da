#!/usr/bin/env bash
# Checks that the documentation's links hold and that its examples are either run by CI or
# marked as excerpts; prints each fault with its file and line and fails if there is any.
#   scripts/check-docs.sh                 check this tree
#   scripts/check-docs.sh --root DIR      check another tree laid out the same way
#   scripts/check-docs.sh --self-test     check a small tree with known faults: fails unless
#                                         each fault is named, and a mended tree passes
# What is checked (docs/development.md, "Documentation", says why):
# - every relative link of every Markdown file points at a file or folder that exists, and
#   its #fragment at a heading of that page (GitHub's heading-to-anchor rule);
# - every page under docs/ is linked from README.md;
# - every docs/ path named in src/, tools/, clients/, scripts/, packaging/, tests/ and the manual
#   pages exists;
# - every fenced block of README.md and docs/*.md is a diagram, is marked by a line
#   starting "Excerpt" just before it, or holds only commands that .ci/run runs; and no
#   page there uses an indented code block, which could not be marked.
# Python 3's standard library only.
set -euo pipefail
exec python3 - "$0" "$@" <<'PYTHON'
import os
import re
import subprocess
import sys
import tempfile

SKIPPED_FOLDERS = {".git", "node_modules", "third-party", "__pycache__"}
CODE_FOLDERS = ("src", "tools", "clients", "scripts", "packaging", "tests")
CODE_SUFFIXES = (".cpp", ".h", ".hpp", ".c", ".py", ".js", ".mjs", ".ts", ".json", ".sh", ".cmake", ".txt", ".in",
                 ".1", ".8")
FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})\s*([^`\s]*)")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HTML_ANCHOR = re.compile(r"<a\s+(?:name|id)=\"([^\"]+)\"")
DOCS_PATH = re.compile(r"(?<![\w.-])docs/[\w./-]*[\w]")
LIST_ITEM = re.compile(r"^\s*([-*+]|\d+[.)])\s")


def walk(root, suffixes, under=None):
    """Files under root (or its folder `under`) whose names end in one of suffixes."""
    top = os.path.join(root, under) if under else root
    for folder, folders, files in os.walk(top):
        folders[:] = sorted(f for f in folders if f not in SKIPPED_FOLDERS and not f.startswith("build"))
        for name in sorted(files):
            if name.endswith(suffixes):
                yield os.path.join(folder, name)


def outside_code(lines):
    """(number, line, kind) for each line; kind is None outside fenced blocks, else "open",
    "in" or "close"."""
    fence = None
    for number, line in enumerate(lines, 1):
        match = FENCE.match(line)
        if fence is None and match:
            fence = match.group(1)
            yield number, line, "open"
        elif fence is not None:
            stripped = line.strip()
            if stripped.startswith(fence) and set(stripped) == {fence[0]}:
                fence = None
                yield number, line, "close"
            else:
                yield number, line, "in"
        else:
            yield number, line, None


def heading_text(markdown):
    """The text GitHub renders for a heading: links by their text, no code or emphasis marks."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", markdown)
    text = re.sub(r"<[^>]+>", "", text)
    return text.replace("`", "").replace("*", "")


def anchor(text):
    """GitHub's rule: lower case; drop what is not a letter, digit, space, - or _; spaces to -."""
    text = heading_text(text).strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors_of(path, cache):
    if path not in cache:
        seen = {}
        found = set()
        with open(path, encoding="utf-8") as page:
            lines = page.read().splitlines()
        for _, line, kind in outside_code(lines):
            if kind:
                continue
            found.update(HTML_ANCHOR.findall(line))
            match = HEADING.match(line)
            if not match:
                continue
            slug = anchor(match.group(2))
            count = seen.get(slug, 0)
            seen[slug] = count + 1
            found.add(slug if count == 0 else f"{slug}-{count}")
        cache[path] = found
    return cache[path]


def without_code_spans(line):
    return re.sub(r"(`+)(?:(?!\1).)+\1", "", line)


def check_links(root, faults):
    cache = {}
    for page in walk(root, (".md",)):
        shown = os.path.relpath(page, root)
        with open(page, encoding="utf-8") as text:
            lines = text.read().splitlines()
        for number, line, kind in outside_code(lines):
            if kind:
                continue
            targets = LINK.findall(without_code_spans(line))
            reference = REFERENCE.match(line)
            if reference:
                targets.append(reference.group(1))
            for target in targets:
                if not target or re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target) or target.startswith("//"):
                    continue  # a web address, mailto: and the like
                path, _, fragment = target.partition("#")
                path = path.split("?")[0]
                goal = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                if not os.path.exists(goal):
                    faults.append(f"{shown}:{number}: broken link {target}: {path} does not exist")
                    continue
                if fragment and goal.endswith(".md") and os.path.isfile(goal):
                    if fragment not in anchors_of(goal, cache):
                        where = os.path.relpath(goal, root)
                        faults.append(f"{shown}:{number}: broken anchor {target}: no heading of {where} "
                                      f"has the anchor #{fragment}")


def check_map(root, faults):
    """Every page under docs/ is one step from the README: linked from it."""
    readme = os.path.join(root, "README.md")
    if not os.path.isfile(readme):
        faults.append("README.md does not exist")
        return
    with open(readme, encoding="utf-8") as text:
        lines = text.read().splitlines()
    linked = set()
    for _, line, kind in outside_code(lines):
        if not kind:
            for target in LINK.findall(without_code_spans(line)):
                linked.add(os.path.normpath(os.path.join(root, target.partition("#")[0])))
    for page in walk(root, (".md",), "docs"):
        if os.path.normpath(page) not in linked:
            faults.append(f"{os.path.relpath(page, root)} is not linked from the README's map")


def check_named_paths(root, faults):
    files = []
    for folder in CODE_FOLDERS:
        files.extend(walk(root, CODE_SUFFIXES, folder))
    files.extend(walk(root, (".1", ".8"), "docs"))
    this_script = os.path.realpath(os.path.join(root, "scripts", "check-docs.sh"))
    for path in files:
        if os.path.realpath(path) == this_script:
            continue  # its own fixture names missing pages on purpose
        with open(path, encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                for named in DOCS_PATH.findall(line.replace("\\-", "-")):
                    if not os.path.exists(os.path.join(root, named)):
                        faults.append(f"{os.path.relpath(path, root)}:{number}: names {named}, which does not exist")


def commands_of(block):
    """The command lines of a block: those after "$ " when any has it, else every line."""
    prompted = [line for line in block if line.startswith("$ ")]
    lines = [line[2:] for line in prompted] if prompted else [l for l in block if l.strip() and not l.startswith("#")]
    return [line.strip() for line in lines]


def check_blocks(root, faults):
    ci = os.path.join(root, ".ci", "run")
    ci_lines = []
    if os.path.isfile(ci):
        with open(ci, encoding="utf-8") as text:
            ci_lines = [line.strip() for line in text if not line.lstrip().startswith("#")]
    pages = [os.path.join(root, "README.md")] + list(walk(root, (".md",), "docs"))
    for page in pages:
        if not os.path.isfile(page):
            continue
        shown = os.path.relpath(page, root)
        with open(page, encoding="utf-8") as text:
            lines = text.read().splitlines()
        last_text = ""     # the last line that is not blank, before the current one
        outer_line = ""    # the last line that is not blank and not indented by four
        blank_before = True
        for number, line, kind in outside_code(lines):
            if kind == "open":
                language = FENCE.match(line).group(2)
                block = {"start": number, "language": language, "marked": last_text.startswith("Excerpt"), "lines": []}
                continue
            if kind == "in":
                block["lines"].append(line)
                continue
            if kind == "close":
                if block["language"] != "mermaid" and not block["marked"]:
                    for command in commands_of(block["lines"]):
                        if not any(command in ci_line for ci_line in ci_lines):
                            faults.append(f"{shown}:{block['start']}: a block that is neither marked as an "
                                          f"excerpt nor run by .ci/run: {command}")
                last_text = line.strip()
                outer_line = line
                blank_before = False
                continue
            indented = line.startswith("    ") or line.startswith("\t")
            if indented and line.strip() and blank_before and not outer_line.startswith((" ", "\t")) \
                    and not LIST_ITEM.match(outer_line) and not outer_line.startswith("|"):
                faults.append(f"{shown}:{number}: an indented code block; write it fenced, marked if it is an excerpt")
            if line.strip():
                last_text = line.strip()
                if not indented:
                    outer_line = line
            blank_before = not line.strip()


def check(root):
    faults = []
    check_links(root, faults)
    check_map(root, faults)
    check_named_paths(root, faults)
    check_blocks(root, faults)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-docs: {len(faults)} fault(s) in {root}", file=sys.stderr)
    return 1 if faults else 0


FIXTURE = {
    "README.md": "# Fixture\n\n## Good heading\n\nSee [a page](docs/a.md), [its part](docs/a.md#a-part-of-it),\n"
                 "[this one](#good-heading), [gone](docs/missing.md) and [no part](docs/a.md#no-such-part).\n\n"
                 "```sh\nscripts/test.sh\n```\n\n```sh\n$ scripts/not-in-ci.sh --now\nsome output\n```\n",
    "docs/a.md": "# A\n\n## A part of it\n\nExcerpt:\n\n```sh\nanything at all\n```\n\nText:\n\n    indented\n",
    "docs/b.md": "# B\n",
    "src/x.cpp": "// see docs/a.md and docs/gone.md\n",
    ".ci/run": "#!/bin/sh\nscripts/test.sh\n",
}
EXPECTED = ("broken link docs/missing.md", "broken anchor docs/a.md#no-such-part", "names docs/gone.md",
            "scripts/not-in-ci.sh --now", "docs/a.md:13: an indented code block",
            "docs/b.md is not linked from the README's map")
MENDS = {
    "README.md": ("[gone](docs/missing.md)", "[b](docs/b.md)", "(docs/a.md#no-such-part)", "(docs/a.md#a-part-of-it)",
                  "$ scripts/not-in-ci.sh --now", "$ scripts/test.sh"),
    "docs/a.md": ("    indented", "indented"),
    "src/x.cpp": ("docs/gone.md", "docs/a.md"),
}


def write_tree(root, files):
    for name, text in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)


def self_test(script):
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, FIXTURE)
        run = subprocess.run(["bash", script, "--root", root], capture_output=True, text=True)
        missing = [text for text in EXPECTED if text not in run.stdout]
        wrong = [line for line in run.stdout.splitlines() if not any(text in line for text in EXPECTED)]
        if run.returncode == 0 or missing or wrong:
            print(f"self-test: the broken tree gave exit code {run.returncode}\n{run.stdout}"
                  f"not named: {missing}\nnamed though sound: {wrong}")
            return 1
        mended = dict(FIXTURE)
        for name, pairs in MENDS.items():
            for old, new in zip(pairs[::2], pairs[1::2]):
                mended[name] = mended[name].replace(old, new)
        write_tree(root, mended)
        run = subprocess.run(["bash", script, "--root", root], capture_output=True, text=True)
        if run.returncode != 0:
            print(f"self-test: the mended tree gave exit code {run.returncode}\n{run.stdout}")
            return 1
    print(f"self-test: each of the {len(EXPECTED)} faults was named, and the mended tree passed")
    return 0


def main(script, arguments):
    if arguments == ["--self-test"]:
        return self_test(script)
    if len(arguments) == 2 and arguments[0] == "--root":
        return check(os.path.abspath(arguments[1]))
    if arguments:
        print("usage: scripts/check-docs.sh [--root DIR | --self-test]", file=sys.stderr)
        return 2
    return check(os.path.abspath(os.path.join(os.path.dirname(script), "..")))


sys.exit(main(sys.argv[1], sys.argv[2:]))
PYTHON
