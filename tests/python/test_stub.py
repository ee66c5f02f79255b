"""The type stubs installed in the package match the modules, and give every
class and method the docstring the module shows (PEP 561 layout)."""

import ast
import inspect
import pathlib
import pydoc
import re
import types

import pytest

import strixa
import strixa.sim

PACKAGE = pathlib.Path(strixa.__file__).parent
# Special methods of our own (the enums' come from pybind11).
CHECKED_DUNDERS = {"__enter__", "__exit__", "__aenter__", "__aexit__"}
MODULES = {"strixa": (strixa, PACKAGE / "__init__.pyi"), "strixa.sim": (strixa.sim, PACKAGE / "sim.pyi")}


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


def parse_params(text):
    names, with_default = [], set()
    for param in split_top_level(text):
        if param == "/":  # positional-only marker: the stub marks none
            continue
        name = re.match(r"\*{0,2}\w+|\*", param).group(0)
        names.append(name)
        if "=" in param:
            with_default.add(name)
    return names, with_default


def runtime_signatures(fn):
    """[(parameter names, names with defaults)] per overload, and the own
    docstring, from pybind11's signature lines (or, for the package's Python
    code, from the function itself)."""
    if inspect.isfunction(fn):
        params = inspect.signature(fn).parameters.values()
        names = [("*" if p.kind is p.VAR_POSITIONAL else "**" if p.kind is p.VAR_KEYWORD else "") + p.name
                 for p in params]
        with_default = {p.name for p in params if p.default is not p.empty}
        return [(names, with_default)], inspect.cleandoc(fn.__doc__) if fn.__doc__ else None
    doc = fn.__doc__ or ""
    first, _, rest = doc.partition("\n")
    if rest.startswith("Overloaded function."):
        sigs = re.findall(r"^\d+\. \w+\((.*)\) -> .*$", rest, re.M)
        return [parse_params(s) for s in sigs], None
    match = re.fullmatch(r"\w+\((.*)\) -> .*", first)
    assert match, f"no signature line in {doc!r}"
    return [parse_params(match.group(1))], rest.strip() or None


def stub_signature(node):
    args = node.args
    names = [a.arg for a in args.posonlyargs + args.args]
    if args.vararg:
        names.append("*" + args.vararg.arg)
    elif args.kwonlyargs:
        names.append("*")
    names += [a.arg for a in args.kwonlyargs]
    positional = args.posonlyargs + args.args
    with_default = {a.arg for a in positional[len(positional) - len(args.defaults):]}
    with_default |= {a.arg for a, d in zip(args.kwonlyargs, args.kw_defaults) if d is not None}
    return names, with_default


def stub_members(body):
    """Names defined in a module or class body of the stub; overloads as a list."""
    members = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and any(
            isinstance(d, ast.Name) and d.id == "overload" for d in node.decorator_list
        ):
            members.setdefault(node.name, []).append(node)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            members[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            members[node.target.id] = node
    return members


def public(names):
    return {n for n in names if not n.startswith("_")}


@pytest.fixture(scope="module", params=sorted(MODULES))
def module_and_stub(request):
    module, path = MODULES[request.param]
    assert path.is_file(), f"{path} is missing: it must sit in the package"
    return module, ast.parse(path.read_text(encoding="utf-8"))


def test_package_is_typed():
    assert (PACKAGE / "py.typed").is_file()
    assert re.fullmatch(r"\d+\.\d+\.\d+", strixa.__version__)


def test_module_names(module_and_stub):
    module, stub = module_and_stub
    assert ast.get_docstring(stub) == module.__doc__
    runtime = {n for n in dir(module) if not isinstance(getattr(module, n), types.ModuleType)}
    stub_names = set(stub_members(stub.body)) - {"__version__"}
    assert public(stub_names) == public(runtime)


def test_class_members_and_signatures(module_and_stub):
    module, stub = module_and_stub
    members_of = stub_members(stub.body)
    for name in sorted(n for n in dir(module) if isinstance(getattr(module, n), type)):
        cls = getattr(module, name)
        node = members_of[name]
        assert isinstance(node, ast.ClassDef)
        # pybind11 appends the member list to an enum's docstring.
        stub_doc = ast.get_docstring(node)
        assert (cls.__doc__ or "").startswith(stub_doc or "") and (stub_doc is None) == (cls.__doc__ is None), name
        members = stub_members(node.body)
        assert public(members) == public(vars(cls)), name
        # A class without constructor has only the slot that raises TypeError.
        has_init = not isinstance(vars(cls).get("__init__", object.__init__), type(object.__init__))
        assert ("__init__" in members) == has_init, f"{name}.__init__"
        methods = [n for n in vars(cls) if callable(vars(cls)[n]) and (not n.startswith("_") or n in CHECKED_DUNDERS)]
        if has_init:
            methods.append("__init__")
        for method in sorted(set(methods)):
            stub_nodes = members[method] if isinstance(members[method], list) else [members[method]]
            assert all(isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)) for n in stub_nodes), f"{name}.{method}"
            signatures, doc = runtime_signatures(getattr(cls, method))
            assert [stub_signature(n) for n in stub_nodes] == signatures, f"{name}.{method}"
            stub_doc = ast.get_docstring(stub_nodes[0])
            assert stub_doc == doc, f"{name}.{method}"
        for prop in [n for n in public(vars(cls)) if isinstance(vars(cls)[n], property)]:
            stub_doc = ast.get_docstring(members[prop]) if isinstance(members[prop], ast.FunctionDef) else None
            if stub_doc:
                assert vars(cls)[prop].__doc__ == stub_doc, f"{name}.{prop}"


def test_every_method_of_the_sensor_has_a_docstring():
    for name, member in vars(strixa.BNO055).items():
        if callable(member) and not name.startswith("_"):
            _, doc = runtime_signatures(member)
            assert doc, f"BNO055.{name} has no docstring"


def test_function_signature():
    node = stub_members(ast.parse((PACKAGE / "__init__.pyi").read_text(encoding="utf-8")).body)["to_euler_degrees"]
    signatures, doc = runtime_signatures(strixa.to_euler_degrees)
    assert [stub_signature(node)] == signatures
    assert ast.get_docstring(node) == doc


@pytest.mark.parametrize("module", [strixa, strixa.sim], ids=["strixa", "strixa.sim"])
def test_help_names_python_types_only(module):
    # A C++ type name (such as "(anonymous namespace)::UartPort") in a
    # signature means a type was bound after the method that uses it.
    text = pydoc.render_doc(module, renderer=pydoc.plaintext)
    assert "::" not in text


def test_sim_signatures_name_the_types_they_return():
    text = pydoc.render_doc(strixa.sim.Chip, renderer=pydoc.plaintext)
    assert "serve_uart(self: strixa.sim.Chip) -> strixa.sim.UartPort" in text
    assert "sensor(self: strixa.sim.Chip) -> strixa.BNO055" in text
