"""Writes the docstrings of a type stub as C++ constants, so that the stub
and the compiled module show the same text (one source: the stub).

    python gen_docstrings.py STUB OUTPUT NAMESPACE

Names: `module_` for the module docstring, `Class` for a class, `Class_method`
for a method, `function` for a module-level function. Overloads share one
name; the first overload with a docstring gives it.
"""

import ast
import sys


def docstrings(tree):
    found = {}
    module_doc = ast.get_docstring(tree, clean=True)
    if module_doc:
        found["module_"] = module_doc

    def visit(body, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef):
                doc = ast.get_docstring(node, clean=True)
                if doc:
                    found.setdefault(prefix + node.name, doc)
                visit(node.body, prefix + node.name + "_")
            elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                doc = ast.get_docstring(node, clean=True)
                if doc:
                    found.setdefault(prefix + node.name, doc)

    visit(tree.body, "")
    return found


def cxx_string(text):
    # A raw string literal whose delimiter cannot occur in a docstring.
    return 'R"strixadoc(' + text + ')strixadoc"'


def main():
    stub, output, namespace = sys.argv[1:4]
    with open(stub, encoding="utf-8") as f:
        tree = ast.parse(f.read(), stub)
    lines = [
        "// Generated from " + stub.rsplit("/", 1)[-1] + " by gen_docstrings.py: edit the stub, not this file.",
        "#pragma once",
        "",
        "namespace " + namespace + " {",
    ]
    for name, text in docstrings(tree).items():
        lines.append("constexpr const char* " + name + " = " + cxx_string(text) + ";")
    lines += ["}  // namespace " + namespace, ""]
    content = "\n".join(lines)
    try:
        with open(output, encoding="utf-8") as f:
            if f.read() == content:
                return
    except FileNotFoundError:
        pass
    with open(output, "w", encoding="utf-8") as f:
        f.write(content)


if __name__ == "__main__":
    main()
