"""The type stub: installed where mypy finds it, declaring exactly the module's names, and true
to the module's signatures and results (mypy on a typed example, mypy.stubtest)."""

import ast
import importlib.util
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import zizozova

HERE = Path(__file__).parent / "typecheck"
REPO_STUB = Path(__file__).parents[1] / "stubs" / "zizozova.pyi"
INSTALLED_STUB = Path(zizozova.__file__).parent / "zizozova-stubs" / "__init__.pyi"
# Members every class has from type() and object; not part of what the stub must declare.
CLASS_PLUMBING = {
    "__dict__",
    "__weakref__",
    "__module__",
    "__doc__",
    "__qualname__",
    "__slots__",
    "__slotnames__",  # cached by copyreg once an instance is copied or pickled
    "_search_fn_name",
}  # the slot behind the _search_fn property


def stub_tree():
    return ast.parse(INSTALLED_STUB.read_text(), filename=str(INSTALLED_STUB))


def stub_only(node):
    """Names that only the checker sees: private type aliases and @type_check_only classes."""
    if isinstance(node, ast.Assign):
        return all(isinstance(t, ast.Name) and t.id.startswith("_") for t in node.targets)
    if isinstance(node, ast.ClassDef):
        return any(isinstance(d, ast.Name) and d.id == "type_check_only" for d in node.decorator_list)
    return False


def declared(body, keep=lambda node: True):
    names = set()
    for node in body:
        if not keep(node):
            continue
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            # Only `import x as x` / `from m import x as x` re-export in a stub.
            names.update(a.asname for a in node.names if a.asname == a.name.rpartition(".")[2])
    return names


def runtime_members(cls, instance):
    return (set(vars(cls)) - CLASS_PLUMBING) | set(vars(instance))


@pytest.fixture
def opened_db(db_path):
    db = zizozova.DB(db_path)
    yield db
    db.close()


def test_stub_is_installed_beside_the_module():
    assert INSTALLED_STUB.is_file(), f"no stub at {INSTALLED_STUB}"
    if REPO_STUB.is_file():
        assert INSTALLED_STUB.read_text() == REPO_STUB.read_text(), "installed stub is stale: reinstall"


def test_stub_declares_exactly_the_module_names(opened_db):
    tree = stub_tree()
    public = declared(tree.body, keep=lambda node: not stub_only(node))
    assert public == set(vars(zizozova)) - {
        "__doc__",
        "__file__",
        "__loader__",
        "__name__",
        "__package__",
        "__spec__",
    }
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    assert declared(classes["Table"].body) == runtime_members(zizozova.Table, zizozova.Table())
    assert declared(classes["DB"].body) == runtime_members(zizozova.DB, opened_db)


def example_module():
    loader_spec = importlib.util.spec_from_file_location("typecheck_example", HERE / "example.py")
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    return module


def test_example_runs_and_uses_every_name(tmp_path, opened_db):
    example_module().main(str(tmp_path / "example.h5"))
    tree = ast.parse((HERE / "example.py").read_text())
    used = {n.id for n in ast.walk(tree) if isinstance(n, ast.Name)}
    used |= {n.attr for n in ast.walk(tree) if isinstance(n, ast.Attribute)}
    used |= {a.name for n in ast.walk(tree) if isinstance(n, ast.ImportFrom) for a in n.names}
    everything = {n for n in vars(zizozova) if not n.startswith("__")}
    everything |= runtime_members(zizozova.Table, zizozova.Table())
    everything |= runtime_members(zizozova.DB, opened_db) - {"__init__"}  # called as DB(...)
    assert everything - used == set()


@pytest.fixture
def mypy(tmp_path, pytestconfig):
    pytest.importorskip("mypy")
    cache_provider = getattr(pytestconfig, "cache", None)
    cache = cache_provider.mkdir("mypy") if cache_provider else tmp_path / "mypy-cache"

    def run(*args, script=None, env=None):
        if script:
            cmd = [sys.executable, str(script)]
        else:
            cmd = [
                sys.executable,
                "-m",
                "mypy",
                "--strict",
                "--config-file",
                str(HERE / "mypy.ini"),
                "--cache-dir",
                str(cache),
            ]
        return subprocess.run(
            [*cmd, *map(str, args)],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=600,
            env={**os.environ, **(env or {})},
        )

    return run


def test_stub_and_example_type_check(mypy):
    # Errors inside an installed stub stay silent when only its users are checked.
    for args in [("-p", "zizozova"), (HERE / "example.py",)]:
        result = mypy(*args)
        assert result.returncode == 0, result.stdout + result.stderr


def test_misuse_is_rejected(mypy):
    source = (HERE / "misuse.py").read_text().splitlines()
    expected = {
        i: m.group(1) for i, line in enumerate(source, 1) if (m := re.search(r"# E: ([\w-]+)$", line))
    }
    result = mypy(HERE / "misuse.py")
    reported = {}
    for line in result.stdout.splitlines():
        if m := re.match(r".*misuse\.py:(\d+): error: .*\[([\w-]+)\]$", line):
            reported.setdefault(int(m.group(1)), m.group(2))
    assert reported == expected, result.stdout


def stubtest(mypy, *args, env=None):
    return mypy(
        "zizozova",
        "--mypy-config-file",
        HERE / "stubtest.ini",
        *args,
        script=HERE / "stubtest_nanobind.py",
        env=env,
    )


def test_stubtest_bridge_reads_nanobind_signatures():
    pytest.importorskip("mypy")
    sys.path.insert(0, str(HERE))
    try:
        import stubtest_nanobind as bridge
    finally:
        sys.path.remove(str(HERE))
    P = inspect.Parameter
    assert bridge.signature(zizozova.DB.__init__) == inspect.Signature(
        [
            P("self", P.POSITIONAL_ONLY),
            P("path", P.POSITIONAL_OR_KEYWORD),
            P("mode", P.POSITIONAL_OR_KEYWORD, default="a"),
            P("preprocessor", P.POSITIONAL_OR_KEYWORD, default=None),
            P("driver", P.POSITIONAL_OR_KEYWORD, default=None),
            P("units_per_sample", P.KEYWORD_ONLY, default=None),
            P("driver_kwargs", P.VAR_KEYWORD),
        ]
    )
    assert bridge.signature(zizozova.Table.frombytes) == inspect.Signature(
        [P("byts", P.POSITIONAL_OR_KEYWORD)]
    )
    assert bridge.signature(zizozova.get_dtype) == inspect.Signature([P("val", P.POSITIONAL_ONLY)])


def test_stubtest_passes(mypy):
    result = stubtest(mypy)
    assert result.returncode == 0, result.stdout + result.stderr


def test_stubtest_catches_a_wrong_stub(mypy, tmp_path):
    broken = INSTALLED_STUB.read_text()
    for old, new in [
        (
            "def get_layer(model: torch.nn.Module, name: str)",
            "def get_layer(model: torch.nn.Module, key: str)",
        ),
        ('mode: str = "a"', 'mode: str = "r"'),
        ("    def close(self) -> None: ...\n", ""),
    ]:
        assert old in broken
        broken = broken.replace(old, new)
    (tmp_path / "stubs").mkdir()
    (tmp_path / "stubs" / "zizozova.pyi").write_text(broken)
    result = stubtest(mypy, env={"MYPYPATH": str(tmp_path / "stubs")})
    assert result.returncode == 1
    for text in [
        'zizozova.get_layer is inconsistent, stub parameter "key" differs from runtime parameter "name"',
        "zizozova.DB.__init__ is inconsistent, runtime parameter \"mode\" has a default value of 'a'",
        "zizozova.DB.close is not present in stub",
    ]:
        assert text in result.stdout


def callables_of_the_module():
    for name, obj in vars(zizozova).items():
        if name.startswith("__") or getattr(obj, "__module__", None) != "zizozova":
            continue
        if isinstance(obj, type):
            yield name, obj
            for member, value in vars(obj).items():
                if isinstance(value, classmethod) or (callable(value) and not isinstance(value, type)):
                    yield f"{name}.{member}", getattr(obj, member)
        elif callable(obj):
            yield name, obj


def test_every_function_and_method_has_a_signature(opened_db):
    found = dict(callables_of_the_module())
    assert {"DB", "DB.add", "DB.remove", "Table.frombytes", "merge", "get_dtype", "_get_hook"} <= set(found)
    for name, obj in found.items():
        assert inspect.signature(obj) is not None, name
    # Bound methods drop self; what help() shows is the signature, then the description.
    assert str(inspect.signature(opened_db.search)) == "(acts, k=10, _postprocess=True)"
    assert str(inspect.signature(zizozova.DB)) == (
        "(path, mode='a', preprocessor=None, driver=None, *, units_per_sample=None, **driver_kwargs)"
    )
    assert str(inspect.signature(zizozova.merge)) == (
        "(destination, sources, *, progress=False, fold_in=False)"
    )
    assert zizozova.DB.add.__doc__.startswith("File a batch")
    assert str(inspect.signature(zizozova.DB.__enter__)) == "(self, /, *args)"
    block = opened_db.transaction()  # the object a method returns has signed methods too
    assert str(inspect.signature(block.__exit__)) == "(exc_type, exc, tb)"
    with block as entered:
        assert entered is block


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda db: db.add({}), "add() missing required argument 'idx'"),
        (lambda db: db.search({}, 1, True, 4), "search() takes 4 positional arguments but 5 were given"),
        (lambda db: db.indices(layers="a"), "indices() got an unexpected keyword argument 'layers'"),
        (lambda db: db.knn_query({}, acts={}), "knn_query() got multiple values for argument 'acts'"),
        (
            lambda db: zizozova.merge("a", ["b"], True),
            "merge() takes 2 positional arguments but 3 were given",
        ),
    ],
)
def test_argument_errors_read_as_pythons(opened_db, call, text):
    with pytest.raises(TypeError) as e:
        call(opened_db)
    assert str(e.value) == text
