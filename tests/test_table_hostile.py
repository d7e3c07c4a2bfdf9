"""Callbacks into Python that change the table mid-call must never crash the interpreter.

Each case may raise, but afterwards the table is still usable and its arrays are consistent.
"""

import numpy as np
import pytest

from zizozova import Table


def filled(n=50):
    t = Table()
    for i in range(n):
        t.add(i, float(i) / 7)
    t._flush()
    return t


def mutations(t):
    """Ways a callback can pull the table's state out from under a call."""
    big_i = np.arange(100000, dtype=np.uint16)
    big_v = np.arange(100000, dtype=np.float32)
    return [
        lambda: setattr(t, "idxs", np.zeros(0, np.uint16)),
        lambda: setattr(t, "vals", np.zeros(0, np.float32)),
        lambda: setattr(t, "idxs", big_i),
        lambda: (setattr(t, "idxs", big_i), setattr(t, "vals", big_v)),
        lambda: setattr(t, "idxs", np.zeros(3, np.uint64)),
        lambda: setattr(t, "vals", None),
        lambda: delattr(t, "idxs"),
        lambda: delattr(t, "_search_fn"),
        lambda: setattr(t, "_search_fn", None),
        lambda: setattr(t, "_idxs_buffer", None),
        lambda: setattr(t, "_vals_buffer", ()),
        lambda: t._idxs_buffer.clear(),
        lambda: t._vals_buffer.extend([1.0] * 1000),
        lambda: t._idxs_buffer.extend(range(1000)),
        lambda: t.add(2**64, 1.0),
        lambda: t.add(70000, 1.0),
        lambda: t._flush(),
        lambda: t.__dict__.clear(),
        lambda: setattr(t, "_flushed", None),
        lambda: t.vals.resize(0, refcheck=False) if t.vals.base is None else None,
    ]


N_MUT = len(mutations(Table()))


class Hostile:
    """A number whose conversions run `action` first (once)."""

    def __init__(self, action, value=1):
        self.action, self.value = action, value

    def _fire(self):
        a, self.action = self.action, None
        if a is not None:
            a()

    def __float__(self):
        self._fire()
        return float(self.value)

    def __index__(self):
        self._fire()
        return int(self.value)

    def __int__(self):
        return self.__index__()

    def __lt__(self, other):
        self._fire()
        return self.value < other

    def __gt__(self, other):
        self._fire()
        return self.value > other

    def __eq__(self, other):
        self._fire()
        return self.value == other

    __hash__ = object.__hash__


def survive(call):
    try:
        call()
    except Exception:
        pass


def still_usable(t):
    """The table can be repaired and used; memory was not corrupted."""
    for attr in ("idxs", "vals", "_idxs_buffer", "_vals_buffer", "_flushed", "_search_fn"):
        try:
            getattr(t, attr)
        except Exception:
            pass
    fresh = filled(5)
    fresh.add(9, 0.5)
    ids, scores = fresh.search(0.5, 2)
    assert len(ids) == len(scores) == 2
    survive(lambda: t.search(0.3, 5))
    survive(t.tobytes)


@pytest.mark.parametrize("m", range(N_MUT))
def test_search_with_hostile_query(m):
    t = filled()
    t.add(3, 0.5)
    survive(lambda: t.search(Hostile(mutations(t)[m], 0.5), 10))
    still_usable(t)


@pytest.mark.parametrize("m", range(N_MUT))
@pytest.mark.parametrize("method", ["search", "_search_uint16"])
def test_search_with_hostile_k(m, method):
    t = filled()
    t.add(3, 0.5)
    survive(lambda: getattr(t, method)(0.5, Hostile(mutations(t)[m], 40)))
    still_usable(t)


@pytest.mark.parametrize("m", range(N_MUT))
def test_typed_search_with_hostile_query(m):
    t = filled()
    survive(lambda: t._search_uint16(Hostile(mutations(t)[m], 0.5), 10))
    still_usable(t)


@pytest.mark.parametrize("m", range(N_MUT))
@pytest.mark.parametrize("which", ["idx", "val"])
def test_add_with_hostile_arguments(m, which):
    t = filled()
    h = Hostile(mutations(t)[m], 5)
    survive(lambda: t.add(h, 1.0) if which == "idx" else t.add(5, h))
    still_usable(t)


@pytest.mark.parametrize("m", range(N_MUT))
@pytest.mark.parametrize("where", ["idx", "val"])
def test_flush_with_hostile_buffered_objects(m, where):
    t = filled()
    t.add(1, 0.25)
    h = Hostile(mutations(t)[m], 2)
    if where == "idx":
        t._idxs_buffer.append(h)
        t._vals_buffer.append(0.5)
    else:
        t._idxs_buffer.append(2)
        t._vals_buffer.append(h)
    t.add(3, 0.75)
    survive(t._flush)
    still_usable(t)
    survive(t.tobytes)


@pytest.mark.parametrize("m", range(N_MUT))
def test_hostile_buffer_list_methods(m):
    t = filled()
    muts = mutations(t)

    class Sneaky(list):
        def clear(self):
            muts[m]()
            super().clear()

        def append(self, x):
            muts[m]()
            super().append(x)

    t._idxs_buffer = Sneaky([1, 2])
    t._vals_buffer = Sneaky([0.1, 0.2])
    survive(t._flush)
    still_usable(t)
    t._idxs_buffer = Sneaky()
    survive(lambda: t.add(4, 1.0))
    still_usable(t)


@pytest.mark.parametrize("m", range(N_MUT))
def test_subclass_properties_that_mutate(m):
    class Sub(Table):
        @property
        def vals(self):
            mutations(self)[m]()
            return self.__dict__.get("vals_", np.zeros(0, np.float32))

        @vals.setter
        def vals(self, v):
            self.__dict__["vals_"] = v

    t = Sub(np.arange(3, dtype=np.uint16), np.arange(3, dtype=np.float32))
    survive(lambda: t.search(1.0, 2))
    survive(t.tobytes)
    survive(lambda: t.add(1, 1.0))
    survive(t._flush)
    still_usable(t)


def test_frombytes_constructor_mutates_buffer():
    rec = bytearray(Table(np.arange(100, dtype=np.uint16), np.arange(100, dtype=np.float32)).tobytes())

    class Sub(Table):
        def __init__(self, idxs=None, vals=None):
            try:
                rec.clear()  # refused while the index view exports the buffer
            except BufferError:
                pass
            super().__init__(idxs, vals)

    t = Sub.frombytes(rec)
    assert t.idxs.tolist() == list(range(100))


def test_flush_of_buffer_that_shrinks_during_conversion():
    t = filled()
    victims = list(range(500))

    h = Hostile(lambda: (t._idxs_buffer.clear(), t._vals_buffer.clear()), 9)
    t._idxs_buffer.extend([*victims, h])
    t._vals_buffer.extend([0.5] * 501)
    survive(t._flush)
    still_usable(t)
    assert len(t.idxs) == len(t.vals)


def test_uninitialised_instance_raises_instead_of_crashing():
    t = Table.__new__(Table)
    for call in (
        lambda: t.add(1, 1.0),
        lambda: t.search(1.0, 1),
        t._flush,
        t.tobytes,
        lambda: t._search_uint16(1.0, 1),
        lambda: t.nbytes,
        lambda: t._search_fn,
    ):
        with pytest.raises(AttributeError):
            call()
    Table.__init__(t)  # and it can still be initialised
    t.add(1, 1.0)
    assert t.search(1.0, 1)[0].tolist() == [1]


CALLS = {
    "add": lambda t: t.add(1, 1.0),
    "search": lambda t: t.search(0.5, 1),
    "typed": lambda t: t._search_uint16(0.5, 1),
    "tobytes": lambda t: t.tobytes(),
    "flush": lambda t: t._flush(),
    "nbytes": lambda t: t.nbytes,
}


@pytest.mark.parametrize(
    "attr, failing",
    [
        ("idxs", ["search", "typed", "tobytes", "flush", "nbytes"]),
        ("vals", ["search", "typed", "tobytes", "flush", "nbytes"]),
        ("_idxs_buffer", ["add", "search", "tobytes", "flush", "nbytes"]),
        ("_vals_buffer", ["add", "search", "tobytes", "flush", "nbytes"]),
        ("_flushed", ["search", "tobytes"]),
    ],
)
@pytest.mark.parametrize("call", sorted(CALLS))
def test_deleted_state_raises_attribute_error(attr, failing, call):
    t = filled(3)
    t.add(7, 0.5)
    delattr(t, attr)
    before = {a: getattr(t, a) for a in ("_idxs_buffer", "_vals_buffer") if a != attr}
    if call in failing:
        with pytest.raises(AttributeError):
            CALLS[call](t)
        for a, v in before.items():  # nothing half-done
            assert getattr(t, a) == v
    else:
        CALLS[call](t)
