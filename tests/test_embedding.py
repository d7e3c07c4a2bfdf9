"""The embedding model: a hooked deep copy returning every layer's output and the prediction."""

import copy
import gc
import weakref

import pytest
import torch
from models import Net
from torch import nn

from zizozova import get_embedding_model, get_layer_names


class Param(nn.Module):
    """Owns one parameter directly and returns `make(x * weight)`."""

    def __init__(self, make):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(1))
        self.make = make

    def forward(self, x):
        return self.make(x * self.weight)


class Holder(nn.Module):
    """Runs `inner` on its input and returns what `result` makes of the inner output."""

    def __init__(self, inner, result=lambda y: y.sum(1)):
        super().__init__()
        self.inner = inner
        self.result = result

    def forward(self, x):
        return self.result(self.inner(x))


@pytest.fixture
def net():
    torch.manual_seed(0)
    return Net().train()


@pytest.fixture
def x():
    return torch.randn(3, 1, 4, 4)


def test_mapping_holds_every_layer_in_completion_order(net, x):
    emb = get_embedding_model(net)
    out = emb(x)
    assert list(out) == ["Net.conv", "Net.block.0", "Net.block.2", "Net.head", ".pred"]
    assert out["Net.head"] is out[".pred"]  # the layers' own tensors, not copies
    assert torch.equal(out[".pred"], net(x))
    assert out["Net.conv"].shape == (3, 2, 2, 2)
    assert set(get_layer_names(net)) == set(out) - {".pred"}


def test_model_untouched_and_wrapper_shape(net):
    emb = get_embedding_model(net)
    assert net.training and all(not m._forward_hooks for m in net.modules())
    assert not emb.training and not emb._inner.training
    assert dict(emb.named_children()) == {"_inner": emb._inner}
    assert emb._inner is not net and emb._inner.head.weight is not net.head.weight
    assert list(emb.state_dict()) == ["_inner." + k for k in net.state_dict()]
    cls = type(emb)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (
        "_wrapper",
        "_wrap.<locals>._wrapper",
        "zizozova",
    )
    assert cls.__bases__ == (nn.Module,) and {"__init__", "forward"} <= set(vars(cls))
    other = get_embedding_model(net)
    assert type(other) is not cls and other._inner is not emb._inner
    emb.train()
    assert emb._inner.block[0].training


def test_returned_mapping_is_a_copy_of_the_store(net, x):
    emb = get_embedding_model(net)
    first = emb(x)
    del first["Net.conv"]
    first["Net.head"] = None
    second = emb(x)
    assert list(second) == ["Net.conv", "Net.block.0", "Net.block.2", "Net.head", ".pred"]
    assert second is not first and isinstance(second["Net.head"], torch.Tensor)


class Gated(nn.Module):
    """Keyword inputs decide whether `extra` runs and whether the pass fails after it."""

    def __init__(self):
        super().__init__()
        self.base = nn.Linear(2, 2)
        self.extra = nn.Linear(2, 2)

    def forward(self, x, use_extra=False, fail=False):
        y = self.base(x)
        if use_extra:
            y = self.extra(y)
        if fail:
            raise ValueError("failed midway")
        return y


def test_store_keeps_entries_across_calls():
    emb = get_embedding_model(Gated())
    x = torch.ones(1, 2)
    assert list(emb(x)) == ["Gated.base", ".pred"]
    second = emb(x, use_extra=True)  # the keyword reaches forward; a new name comes after .pred
    assert list(second) == ["Gated.base", ".pred", "Gated.extra"]
    assert second[".pred"] is second["Gated.extra"]
    third = emb(2 * x)  # extra skipped: its earlier tensor comes back
    assert third["Gated.extra"] is second["Gated.extra"]
    assert third["Gated.base"] is third[".pred"] is not second["Gated.base"]
    with pytest.raises(ValueError, match=r"^failed midway$"):
        emb(3 * x, use_extra=True, fail=True)
    fourth = emb(x)  # what the failed call stored is still there
    with torch.no_grad():
        assert torch.equal(fourth["Gated.extra"], emb._inner.extra(emb._inner.base(3 * x)))


def test_layer_called_twice_holds_last_output():
    lin = nn.Linear(2, 2)
    model = nn.Sequential(lin, nn.ReLU(), lin)
    out = get_embedding_model(model)(torch.ones(1, 2))
    # named_children yields a child once per parent, so one name; its last call wins.
    assert list(out) == ["Sequential.0", ".pred"]
    assert out["Sequential.0"] is out[".pred"]


def test_shared_module_stored_under_both_names():
    shared = nn.Linear(2, 2)

    class Two(nn.Module):
        def __init__(self):
            super().__init__()
            self.a = nn.Sequential(shared)
            self.b = nn.Sequential(shared)

        def forward(self, x):
            return self.a(x) + 1

    out = get_embedding_model(Two())(torch.ones(1, 2))
    assert list(out) == ["Two.b.0", "Two.a.0", ".pred"]
    assert out["Two.a.0"] is out["Two.b.0"]


def test_layer_kinds():
    class Mixed(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = nn.Conv2d(1, 2, 3)
            self.bn = nn.BatchNorm2d(2)
            self.bn_plain = nn.BatchNorm2d(2, affine=False)
            self.nobias = nn.Linear(8, 4, bias=False)
            self.lstm = nn.LSTM(4, 3, batch_first=True)

        def forward(self, x):
            y = self.nobias(self.bn_plain(self.bn(self.conv(x))).flatten(1))
            out, (h, _c) = self.lstm(y.unsqueeze(1))
            return out, h

    out = get_embedding_model(Mixed())(torch.randn(2, 1, 4, 4))
    # bn_plain has only buffers; the LSTM and the model return tuples: no entries, no .pred.
    assert list(out) == ["Mixed.conv", "Mixed.bn", "Mixed.nobias"]


def test_root_with_parameter_under_class_name_and_pred():
    out = get_embedding_model(Param(lambda y: y + 1))(torch.ones(2, 3))
    assert list(out) == ["Param", ".pred"] and out["Param"] is out[".pred"]


@pytest.mark.parametrize(
    "model, expected",
    [
        (nn.Sequential(nn.ReLU(), nn.Flatten()), [".pred"]),
        (Holder(nn.ReLU(), lambda y: (y, y)), []),
    ],
)
def test_model_without_parameters(model, expected):
    assert list(get_embedding_model(model)(torch.ones(2, 3))) == expected


def make_nested(y):
    return {"a": [y, y + 1], "b": {"c": y + 2, 0: [y + 3, "text"]}, "t": (y + 4,), "n": 5, 1: y + 5}


@pytest.mark.parametrize(
    "make, keys",
    [
        (lambda y: {"mean": y, "var": y + 1, "note": None}, ["L.mean", "L.var"]),
        (lambda y: [y, "skip", y + 2], ["L.0", "L.2"]),
        (lambda y: (y, y + 1), []),
        (lambda y: None, []),
        (make_nested, ["L.a.0", "L.a.1", "L.b.c", "L.b.0.0", "L.1"]),
    ],
)
def test_container_outputs_named_by_full_path(make, keys):
    model = Holder(Param(make), result=lambda out: torch.zeros(1))
    out = get_embedding_model(model)(torch.arange(3.0).reshape(1, 3))
    assert list(out) == [k.replace("L", "Holder.inner", 1) for k in keys] + [".pred"]


def test_nested_values_do_not_overwrite_each_other():
    model = Param(lambda y: {"a": [y, y + 1], "b": [y + 2, y + 3]})
    out = get_embedding_model(model)(torch.zeros(1, 2))
    assert [out[k][0, 0].item() for k in ("Param.a.0", "Param.a.1", "Param.b.0", "Param.b.1")] == [0, 1, 2, 3]
    assert ".pred" not in out  # the model's own result is a dict


def test_self_containing_output_raises_recursion_error():
    def loop(y):
        items = [y]
        items.append(items)
        return items

    emb = get_embedding_model(Param(loop))
    with pytest.raises(
        RecursionError, match=r"^maximum recursion depth exceeded while storing a layer's output$"
    ):
        emb(torch.ones(1, 2))


def test_gradient_setting_is_the_callers():
    emb = get_embedding_model(nn.Sequential(nn.Linear(2, 2), nn.Tanh(), nn.Linear(2, 1)))
    x = torch.ones(4, 2)
    assert emb(x)["Sequential.0"].grad_fn is not None
    with torch.no_grad():
        out = emb(x)
    assert all(v.grad_fn is None and not v.requires_grad for v in out.values())
    with torch.inference_mode():
        assert emb(x)[".pred"].is_inference()


def test_in_place_activation_changes_stored_output():
    model = nn.Sequential(nn.Linear(4, 4), nn.ReLU(inplace=True))
    x = torch.randn(16, 4)
    with torch.no_grad():
        before = model[0](x)
        out = get_embedding_model(model)(x)
    assert (before < 0).any()
    assert torch.equal(out["Sequential.0"], before.clamp(min=0))  # clamped after the layer ran


def test_embedding_model_survives_deepcopy_and_is_collected(net, x):
    emb = get_embedding_model(net)
    twin = copy.deepcopy(emb)
    assert list(twin(x)) == ["Net.conv", "Net.block.0", "Net.block.2", "Net.head", ".pred"]
    refs = [weakref.ref(o) for o in (emb, emb._inner, type(emb), twin)]
    del emb, twin
    gc.collect()
    assert all(r() is None for r in refs)


def test_argument_and_copy_failures():
    with pytest.raises(TypeError):
        get_embedding_model(model=Net())
    with pytest.raises(TypeError):
        get_embedding_model()
    model = Net()
    model.stream = (i for i in range(3))  # generators cannot be deep-copied
    with pytest.raises(TypeError, match="cannot pickle 'generator' object"):
        get_embedding_model(model)
    with pytest.raises(AttributeError, match="has no attribute 'named_parameters'"):
        get_embedding_model([1, 2])
    emb = get_embedding_model(Net())
    with pytest.raises(TypeError):
        type(emb)(1)
