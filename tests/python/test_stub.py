"""The type stub installed beside the module matches the module."""

import ast
import pathlib
import re

import pytest

import strixa

STUB = pathlib.Path(strixa.__file__).with_name("strixa.pyi")


def split_top_level(text):
    """Splits at commas outside brackets and angle-bracketed defaults."""
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def runtime_signature(fn):
    """(parameter names, names with defaults, own docstring) from pybind11's
    signature line."""
    doc = fn.__doc__ or ""
    first, _, rest = doc.partition("\n")
    match = re.fullmatch(r"\w+\((.*)\) -> .*", first)
    assert match, f"no signature line in {doc!r}"
    names, with_default = [], set()
    for param in split_top_level(match.group(1)):
        name = re.match(r"\*{0,2}\w+", param).group(0)
        names.append(name)
        if "=" in param:
            with_default.add(name)
    return names, with_default, rest.strip() or None


def stub_signature(node):
    args = node.args
    names = [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs]
    positional = args.posonlyargs + args.args
    with_default = {a.arg for a in positional[len(positional) - len(args.defaults):]}
    with_default |= {a.arg for a, d in zip(args.kwonlyargs, args.kw_defaults) if d is not None}
    return names, with_default, ast.get_docstring(node)


def stub_members(body):
    """Names defined in a module or class body of the stub."""
    members = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            members[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            members[node.target.id] = node
    return members


@pytest.fixture(scope="module")
def stub():
    assert STUB.is_file(), f"{STUB} is missing: it must sit beside the module"
    return ast.parse(STUB.read_text(encoding="utf-8"))


def public(names):
    return {n for n in names if not n.startswith("_")}


def test_module_names(stub):
    assert ast.get_docstring(stub) == strixa.__doc__
    assert public(stub_members(stub.body)) == public(dir(strixa))


def classes():
    return sorted(n for n in dir(strixa) if isinstance(getattr(strixa, n), type))


@pytest.mark.parametrize("name", classes())
def test_class_members_and_signatures(stub, name):
    cls = getattr(strixa, name)
    node = stub_members(stub.body)[name]
    assert isinstance(node, ast.ClassDef)
    members = stub_members(node.body)
    assert public(members) == public(vars(cls))
    # A class without constructor has only the slot that raises TypeError.
    has_init = not isinstance(vars(cls).get("__init__", object.__init__), type(object.__init__))
    assert ("__init__" in members) == has_init, f"{name}.__init__"
    callables = [n for n in public(vars(cls)) if callable(vars(cls)[n])]
    if has_init:
        callables.append("__init__")
    for method in callables:
        assert isinstance(members[method], ast.FunctionDef), f"{name}.{method} is not a method in the stub"
        names, defaults, doc = runtime_signature(getattr(cls, method))
        stub_names, stub_defaults, stub_doc = stub_signature(members[method])
        assert stub_names == names, f"{name}.{method}"
        assert stub_defaults == defaults, f"{name}.{method}"
        if doc is not None:
            assert stub_doc == doc, f"{name}.{method}"


def test_function_signature(stub):
    node = stub_members(stub.body)["to_euler_degrees"]
    names, defaults, doc = runtime_signature(strixa.to_euler_degrees)
    assert stub_signature(node) == (names, defaults, doc)
