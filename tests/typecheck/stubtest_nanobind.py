"""mypy's stubtest for an extension built with nanobind: python stubtest_nanobind.py [stubtest args].

stubtest reads run-time signatures through inspect, which cannot see into nanobind's function
objects, and does not count them as functions. nanobind publishes every signature as text, with
the default values beside it, in __nb_signature__; this driver turns that into inspect.Signature
so stubtest compares parameter names, kinds and defaults as it does for Python code.
"""

import ast
import inspect
import re
import sys
import types
from typing import Any

from mypy import stubtest

_stock_signature = stubtest.safe_inspect_signature
_stock_is_function = stubtest.is_probably_a_function


def _default(node: ast.expr, defaults: tuple[Any, ...]) -> Any:
    if isinstance(node, ast.Name) and node.id.startswith("_nb_default_"):
        return defaults[int(node.id.removeprefix("_nb_default_"))]
    return ast.literal_eval(node)


def nanobind_signature(func: Any) -> inspect.Signature | None:
    overloads = getattr(func, "__nb_signature__", None)
    if not overloads:
        return None
    if len(overloads) != 1:
        raise AssertionError(f"{func!r}: one signature expected, got {len(overloads)}")
    text, _doc, defaults = overloads[0]
    # Defaults stand in the text as \0, \1, ...: indices into the tuple of values.
    text = re.sub(r"\\(\d+)", r"_nb_default_\1", text)
    args = ast.parse(text + ": ...").body[0].args  # type: ignore[attr-defined]
    P = inspect.Parameter
    positional = [(a, P.POSITIONAL_ONLY) for a in args.posonlyargs]
    positional += [(a, P.POSITIONAL_OR_KEYWORD) for a in args.args]
    first_default = len(positional) - len(args.defaults)
    params = []
    for i, (a, kind) in enumerate(positional):
        default = P.empty
        if i >= first_default:
            default = _default(args.defaults[i - first_default], defaults or ())
        params.append(P(a.arg, kind, default=default))
    if args.vararg:
        params.append(P(args.vararg.arg, P.VAR_POSITIONAL))
    for a, d in zip(args.kwonlyargs, args.kw_defaults):
        params.append(P(a.arg, P.KEYWORD_ONLY, default=P.empty if d is None else _default(d, defaults or ())))
    if args.kwarg:
        params.append(P(args.kwarg.arg, P.VAR_KEYWORD))
    return inspect.Signature(params)


def signature(runtime: Any) -> inspect.Signature | None:
    if isinstance(runtime, types.MethodType):  # a class method: drop the bound first parameter
        sig = nanobind_signature(runtime.__func__)
        if sig is not None:
            return sig.replace(parameters=list(sig.parameters.values())[1:])
    return nanobind_signature(runtime) or _stock_signature(runtime)


def is_function(runtime: Any) -> bool:
    return hasattr(runtime, "__nb_signature__") or _stock_is_function(runtime)


stubtest.safe_inspect_signature = signature
stubtest.is_probably_a_function = is_function

if __name__ == "__main__":
    sys.exit(stubtest.main())
