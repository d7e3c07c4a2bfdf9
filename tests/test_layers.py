"""Layer discovery: layer names, name lookup, completion order of a forward pass, _get_hook."""

import pytest
import torch
from models import Net
from torch import nn

from zizozova import _get_hook, get_layer, get_layer_names, get_layers_sorted_by_depth


class Scaled(nn.Module):
    """A root that owns a parameter directly."""

    def __init__(self):
        super().__init__()
        self.scale = nn.Parameter(torch.ones(3))
        self.lin = nn.Linear(3, 3)

    def forward(self, x):
        return self.lin(x) * self.scale


class Twice(nn.Module):
    """Calls lin twice and never calls unused."""

    def __init__(self):
        super().__init__()
        self.lin = nn.Linear(3, 3)
        self.unused = nn.Linear(3, 3)

    def forward(self, x):
        return self.lin(self.lin(x))


class Shared(nn.Module):
    """One linear module registered under two parents, a and b."""

    def __init__(self):
        super().__init__()
        shared = nn.Linear(3, 3)
        self.a = nn.Sequential(shared)
        self.b = nn.Sequential(shared)

    def forward(self, x):
        return self.b(self.a(x))


class Norms(nn.Module):
    """Linear without bias, normalisation with and without affine parameters, an LSTM."""

    def __init__(self):
        super().__init__()
        self.nobias = nn.Linear(4, 4, bias=False)
        self.bn = nn.BatchNorm1d(4)
        self.bn_plain = nn.BatchNorm1d(4, affine=False)
        self.lstm = nn.LSTM(4, 4, batch_first=True)

    def forward(self, x):
        y = self.bn_plain(self.bn(self.nobias(x)))
        out, _ = self.lstm(y.unsqueeze(1))
        return out


class Counting(nn.Module):
    """No parameters anywhere; counts its forward calls."""

    def __init__(self):
        super().__init__()
        self.pool = nn.Sequential(nn.ReLU(), nn.Dropout())
        self.calls = 0

    def forward(self, x):
        self.calls += 1
        return self.pool(x)


def seq():
    return nn.Sequential(nn.Linear(3, 4), nn.ReLU(), nn.Linear(4, 2))


def no_hooks_left(model):
    return all(not m._forward_hooks for m in model.modules())


MODELS = {
    "net": (
        Net,
        torch.zeros(2, 1, 4, 4),
        ["Net.head", "Net.block.2", "Net.block.0", "Net.conv"],
        ["Net.conv", "Net.block.0", "Net.block.2", "Net.head"],
    ),
    "sequential_root": (
        seq,
        torch.zeros(2, 3),
        ["Sequential.2", "Sequential.0"],
        ["Sequential.0", "Sequential.2"],
    ),
    "root_with_parameter": (Scaled, torch.zeros(2, 3), ["Scaled", "Scaled.lin"], ["Scaled.lin", "Scaled"]),
    "called_twice_and_skipped": (
        Twice,
        torch.zeros(2, 3),
        ["Twice.unused", "Twice.lin"],
        ["Twice.lin", "Twice.lin"],
    ),
    # Hooks go on in walk order (b's path first), so each call records b's name first.
    "shared_module": (
        Shared,
        torch.zeros(2, 3),
        ["Shared.b.0", "Shared.a.0"],
        ["Shared.b.0", "Shared.a.0", "Shared.b.0", "Shared.a.0"],
    ),
    "norms_and_lstm": (
        Norms,
        torch.zeros(2, 4),
        ["Norms.lstm", "Norms.bn", "Norms.nobias"],
        ["Norms.nobias", "Norms.bn", "Norms.lstm"],
    ),
    "no_parameters": (Counting, torch.zeros(2, 3), [], []),
}


@pytest.mark.parametrize("make, x, names, order", MODELS.values(), ids=MODELS.keys())
def test_names_and_completion_order(make, x, names, order):
    torch.manual_seed(0)
    model = make()
    state = {k: v.clone() for k, v in model.state_dict().items()}
    assert get_layer_names(model) == names
    assert all(torch.equal(state[k], v) for k, v in model.state_dict().items())
    for name in names:  # every listed name leads back to its module
        assert isinstance(get_layer(model, name), nn.Module)
    with torch.no_grad():
        visited = get_layers_sorted_by_depth(model, x)
    assert visited == order
    assert no_hooks_left(model)
    model(x)  # the hooks are gone: a further pass records nothing
    assert visited == order


def test_shared_module_listed_once_per_path_and_resolved():
    model = Shared()
    assert get_layer(model, "Shared.a.0") is get_layer(model, "Shared.b.0") is model.a[0]


def test_model_without_parameters_still_runs_once():
    model = Counting()
    assert get_layers_sorted_by_depth(model, torch.zeros(1, 3)) == []
    assert model.calls == 1


def test_deep_tree_needs_no_recursion():
    depth = 3000  # beyond the interpreter's default recursion limit
    model = leaf = nn.Linear(1, 1)
    for _ in range(depth):
        model = nn.Sequential(model)
    assert get_layer_names(model) == ["Sequential" + ".0" * depth]
    assert get_layer(model, get_layer_names(model)[0]) is leaf


def test_forward_runs_in_callers_mode_and_gradient_setting():
    model = nn.Sequential(nn.BatchNorm1d(2)).train()
    x = torch.tensor([[1.0, 2.0], [3.0, 6.0]])
    seen = []
    model.register_forward_hook(lambda m, i, o: seen.append((m.training, torch.is_grad_enabled())))
    assert get_layers_sorted_by_depth(model, x) == ["Sequential.0"]
    assert model[0].num_batches_tracked.item() == 1  # training-mode statistics were updated
    with torch.no_grad():
        get_layers_sorted_by_depth(model.eval(), x)
    assert seen == [(True, True), (False, False)]


def test_tuple_sample_input_is_one_argument():
    class Pair(nn.Module):
        def __init__(self):
            super().__init__()
            self.lin = nn.Linear(2, 2)

        def forward(self, pair):
            a, b = pair
            return self.lin(a) + self.lin(b)

    assert get_layers_sorted_by_depth(Pair(), (torch.zeros(1, 2), torch.ones(1, 2))) == ["Pair.lin"] * 2


def test_hooks_removed_when_forward_raises():
    model = Net()
    with pytest.raises(RuntimeError, match="shapes cannot be multiplied"):
        get_layers_sorted_by_depth(model, torch.zeros(1, 1, 5, 5))
    assert no_hooks_left(model)
    assert get_layers_sorted_by_depth(model, torch.zeros(1, 1, 4, 4))[-1] == "Net.head"


def test_hooks_removed_when_walk_fails_after_attaching():
    class BadChildren(Scaled):
        def named_children(self):
            yield "lin", self.lin
            yield "x", self.lin, "extra"

    model = BadChildren()
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2"):
        get_layers_sorted_by_depth(model, torch.zeros(1, 3))
    assert no_hooks_left(model)  # the root was hooked before the bad child was reached


@pytest.mark.parametrize(
    "name, expected",
    [
        ("", lambda m: m),
        ("Net", lambda m: m),
        ("Other.head", lambda m: m.head),
        ("Net.block.2", lambda m: m.block[2]),
        ("Net.head.weight", lambda m: m.head.weight),
        ("Net.conv.training", lambda m: True),
    ],
)
def test_get_layer_follows_attributes(name, expected):
    model = Net()
    assert get_layer(model, name) is expected(model)


@pytest.mark.parametrize(
    "name, exc, text",
    [
        ("Net..head", AttributeError, "'Net' object has no attribute ''"),
        ("Net.nope", AttributeError, "'Net' object has no attribute 'nope'"),
        (5, AttributeError, "'int' object has no attribute 'split'"),
    ],
)
def test_get_layer_failures(name, exc, text):
    with pytest.raises(exc) as e:
        get_layer(Net(), name)
    assert str(e.value) == text


@pytest.mark.parametrize(
    "call",
    [
        lambda m: get_layer_names(model=m),
        lambda m: get_layer_names(),
        lambda m: get_layer_names(m, m),
        lambda m: get_layer(m),
        lambda m: get_layer(m, "Net", "x"),
        lambda m: get_layers_sorted_by_depth(m),
        lambda m: get_layers_sorted_by_depth(m, torch.zeros(1, 3), sample=1),
        lambda m: _get_hook(m),
    ],
)
def test_argument_forms_refused(call):
    with pytest.raises(TypeError):
        call(seq())


def test_keyword_arguments_accepted():
    model = seq()
    assert get_layer(model=model, name="S.0") is model[0]
    assert get_layers_sorted_by_depth(sample_input=torch.zeros(1, 3), model=model) == [
        "Sequential.0",
        "Sequential.2",
    ]


@pytest.mark.parametrize("model", [None, 3, object()])
def test_walk_of_non_modules_raises_attribute_error(model):
    with pytest.raises(AttributeError, match="has no attribute 'named_parameters'"):
        get_layer_names(model)


def test_get_hook_records_without_changing_output():
    lst, f = _get_hook()
    other, _ = _get_hook()
    assert lst == [] and lst is not other
    model = nn.Linear(2, 2)
    x = torch.ones(1, 2)
    expected = model(x)
    model.register_forward_hook(f("lin"))
    assert torch.equal(model(x), expected)
    hook = f(("any", "object"))
    assert hook() is None and hook(1, 2, 3, 4) is None
    assert lst == ["lin", ("any", "object"), ("any", "object")]
    assert other == []
    with pytest.raises(TypeError):
        hook(x=1)
    assert len(lst) == 3
