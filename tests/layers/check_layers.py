#!/usr/bin/env python3
"""Holds every include under src/ to the layer table of docs/style.md.

    check_layers.py [REPO_ROOT]

The table ("Layers and what each may include") is read from the document itself, so the page a
newcomer reads and the rule the build keeps are one. Its first column names a layer by its first
word, the second gives where its files are (`src/x/` a directory and everything below it, any
other path a file or a glob; the longest match wins), the third what it may include: other layers
by name, outside libraries (fmt, utf8proc), "everything", or nothing but the standard library.

Every file under src/ must belong to a layer. An #include "..." is resolved as the compiler does
(beside the including file, then from src/); one that names no file of src/ (a generated header)
is no edge. An #include <...> of a library the table names counts against the layer too. The
libraries of the top-level CMakeLists.txt (gravlen_<layer>) may link only what the table allows,
so that the compiler, which sees only the headers of what a library links, keeps it as well.
Prints each edge the table forbids and exits 1 if there is any.
"""
import fnmatch
import os
import re
import sys

SECTION = "## Layers and what each may include"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hh", ".hpp", ".inc")


class TableError(Exception):
    pass


def read_table(doc_text):
    """Returns {layer: {"where": [patterns], "may": set or None (everything)}} and the libraries."""
    lines = doc_text.splitlines()
    try:
        start = lines.index(SECTION)
    except ValueError:
        raise TableError(f"no '{SECTION}' section")
    rows = []
    for line in lines[start + 1:]:
        if line.startswith("## "):
            break
        if line.startswith("|"):
            rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
    if len(rows) < 3:
        raise TableError("the section holds no table")
    header, body = rows[0], rows[2:]
    if [h.lower() for h in header[:3]] != ["layer", "where", "may include"]:
        raise TableError(f"unexpected columns: {header}")
    layers = {}
    for row in body:
        name = row[0].split()[0]
        where = [p for p in re.findall(r"`([^`]+)`", row[1]) if p.startswith("src/")]
        if not where:
            raise TableError(f"layer {name} gives no path under src/")
        layers[name] = {"where": where, "may_text": row[2]}
    libraries = set()
    for layer in layers.values():
        may = set()
        everything = False
        for item in layer.pop("may_text").split(","):
            word = re.sub(r"^the\s+", "", item.strip())
            if word == "everything":
                everything = True
            elif word.startswith("standard library"):
                continue
            elif word:
                may.add(word)
        layer["may"] = None if everything else may
    for layer in layers.values():
        if layer["may"] is not None:
            libraries |= {w for w in layer["may"] if w not in layers}
    return layers, libraries


def layer_of(path, layers):
    """The layer a path relative to the repository belongs to (longest match), or None."""
    best, best_len = None, -1
    for name, layer in layers.items():
        for pattern in layer["where"]:
            if pattern.endswith("/"):
                hit = path.startswith(pattern)
            else:
                hit = fnmatch.fnmatchcase(path, pattern)
            if hit and len(pattern) > best_len:
                best, best_len = name, len(pattern)
    return best


def resolve(repo, including, target):
    """The file of src/ an #include "target" in `including` names (relative paths), or None."""
    for base in (os.path.dirname(including), "src"):
        candidate = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(os.path.join(repo, candidate)):
            return candidate
    return None


def allowed(layers, source_layer, target_layer):
    may = layers[source_layer]["may"]
    return may is None or target_layer == source_layer or target_layer in may


def check(repo, doc_text):
    """Returns the list of problems (empty when every include keeps to the table)."""
    layers, libraries = read_table(doc_text)
    problems = []
    for top, dirs, files in os.walk(os.path.join(repo, "src")):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.relpath(os.path.join(top, name), repo)
            source = layer_of(path, layers)
            if source is None:
                problems.append(f"{path}: belongs to no layer of docs/style.md")
                continue
            with open(os.path.join(repo, path), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for match in INCLUDE.finditer(text):
                kind, target = match.groups()
                line = text.count("\n", 0, match.start()) + 1
                where = f"{path}:{line}"
                if kind == "<":
                    library = re.split(r"[/.]", target, maxsplit=1)[0]
                    if library in libraries and not allowed(layers, source, library):
                        problems.append(f"{where}: {source} includes <{target}>, which it may not use")
                    continue
                resolved = resolve(repo, path, target)
                if resolved is None:
                    continue
                dest = layer_of(resolved, layers)
                if dest is None:
                    problems.append(f"{where}: includes {resolved}, which belongs to no layer")
                elif not allowed(layers, source, dest):
                    problems.append(f"{where}: {source} includes {resolved} of {dest}")
    return problems


# How CMakeLists.txt names the outside libraries of the table.
CMAKE_LIBRARIES = {"fmt::fmt": "fmt", "PkgConfig::UTF8PROC": "utf8proc"}
LINK = re.compile(r"target_link_libraries\(\s*gravlen_(\w+)([^)]*)\)", re.S)


def check_links(cmake_text, layers, libraries):
    """The links of the layers' libraries that the table forbids."""
    problems = []
    for match in LINK.finditer(cmake_text):
        source, items = match.group(1), match.group(2).split()
        if source not in layers:
            continue
        for item in items:
            dest = item[len("gravlen_"):] if item.startswith("gravlen_") else CMAKE_LIBRARIES.get(item)
            if dest is None or (dest not in layers and dest not in libraries):
                continue
            if not allowed(layers, source, dest):
                line = cmake_text.count("\n", 0, match.start()) + 1
                problems.append(f"CMakeLists.txt:{line}: gravlen_{source} links {item}, which it may not use")
    return problems


def main(argv):
    repo = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
    with open(os.path.join(repo, "docs", "style.md"), encoding="utf-8") as f:
        doc = f.read()
    with open(os.path.join(repo, "CMakeLists.txt"), encoding="utf-8") as f:
        cmake = f.read()
    try:
        problems = check(repo, doc)
        problems += check_links(cmake, *read_table(doc))
    except TableError as e:
        print(f"docs/style.md: {e}", file=sys.stderr)
        return 1
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"{len(problems)} include(s) against the layer table of docs/style.md", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
