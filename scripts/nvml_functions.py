#!/usr/bin/env python3
"""Prints, as simnvml/nvml_functions.tsv holds it, every function that NVIDIA's nvml.h
declares: its name, what it returns and its first parameter's type ("void" for none).

The header is read by clang's parser, with every versioned function under its own name
(NVML_NO_UNVERSIONED_FUNC_DEFS), so old names that the header otherwise maps to new
ones by macro are listed too: the driver's library exports both.

    python scripts/nvml_functions.py > simnvml/nvml_functions.tsv
"""

import json
import pathlib
import subprocess
import sys
import sysconfig

HEADING = "# function\treturns\tfirst parameter\n"


def nvidias_header():
    """nvml.h from PyPI's nvidia-nvml-dev, installed by scripts/setup.sh test."""
    found = sorted(pathlib.Path(sysconfig.get_paths()["purelib"]).glob("nvidia/*/include/nvml.h"))
    if not found:
        sys.exit("no nvml.h: pip install nvidia-nvml-dev (scripts/setup.sh test does)")
    return found[0]


def declared_functions(header):
    """(name, return type, first parameter type) of every nvml* function, sorted by name."""
    ast = subprocess.run(
        ["clang", "-x", "c", "-fsyntax-only", "-DNVML_NO_UNVERSIONED_FUNC_DEFS",
         "-Xclang", "-ast-dump=json", "-include", str(header), "/dev/null"],
        check=True, capture_output=True, text=True).stdout
    functions = []
    for node in json.loads(ast)["inner"]:
        if node.get("kind") != "FunctionDecl" or not node["name"].startswith("nvml"):
            continue
        returns = node["type"]["qualType"].split("(", 1)[0].strip()
        parameters = [inner for inner in node.get("inner", []) if inner["kind"] == "ParmVarDecl"]
        first = parameters[0]["type"]["qualType"] if parameters else "void"
        functions.append((node["name"], returns, first))
    return sorted(set(functions))


def table(functions):
    return HEADING + "".join("\t".join(row) + "\n" for row in functions)


if __name__ == "__main__":
    sys.stdout.write(table(declared_functions(sys.argv[1] if len(sys.argv) > 1
                                              else nvidias_header())))
