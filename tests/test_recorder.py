"""Recorder: hooks on the caller's model that reduce each output in its hook, as DB.add
reduces the same model's NumPy activations."""

import warnings

import numpy as np
import pytest
import torch
from torch import nn

import zizozova
from zizozova import Recorder, Recording, get_embedding_model, get_layer_names

# ---- models ------------------------------------------------------------------------------


class CNN(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(1, 4, 3)
        self.bn = nn.BatchNorm2d(4)
        self.block = nn.Sequential(nn.Conv2d(4, 3, 3), nn.ReLU())
        self.fc = nn.Linear(3 * 4 * 4, 5)

    def forward(self, x):
        y = torch.relu(self.bn(self.conv(x)))
        return self.fc(self.block(y).flatten(1))


class Seq(nn.Module):
    """Embedding, a linear per position, a 2-D head: (N, T) ids in, (N, 3) out."""

    def __init__(self):
        super().__init__()
        self.emb = nn.Embedding(20, 6)
        self.proj = nn.Linear(6, 7)
        self.head = nn.Linear(7, 3)

    def forward(self, ids, attention_mask=None):
        h = torch.tanh(self.proj(self.emb(ids)))
        return self.head(h.mean(1))


class Vec(nn.Module):
    """A 2-D layer and a 1-D output (the model's own return): one row of units."""

    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(4, 6)

    def forward(self, x):
        return self.fc(x).sum(1)


def inputs(kind, n=5, seed=0):
    g = torch.Generator().manual_seed(seed)
    if kind == "image":
        return torch.randn(n, 1, 8, 8, generator=g)
    if kind == "text":
        return torch.randint(0, 20, (n, 9), generator=g)
    return torch.randn(n, 4, generator=g)


MODELS = {"image": (CNN, "image"), "text": (Seq, "text"), "vector": (Vec, None)}


def reference(acts, preproc, mask=None):
    """What DB.add files: per row the argmax of the reduced array and the value there."""
    out = {}
    for k, a in acts.items():
        if a.ndim == 1:
            a = a[None]
        elif a.ndim > 2 and preproc == "image":
            a = a.reshape(len(a), -1)
        elif a.ndim > 2:
            if mask is not None:
                fill = -np.inf if a.dtype.kind == "f" else np.iinfo(a.dtype).min
                a = np.where(mask.reshape(mask.shape + (1,) * (a.ndim - 2)) == 0, fill, a)
            a = a.max(axis=tuple(range(1, a.ndim - 1)))
        u = a.argmax(-1)
        out[k] = (u, a[np.arange(len(a)), u].astype(np.float64), a.shape[1])
    return out


def check_against(rec, acts, preproc, mask=None):
    want = reference(acts, preproc, mask)
    assert rec.names == list(want)
    for k, (u, v, count) in want.items():
        assert rec.units[k].dtype == np.int64 and rec.values[k].dtype == np.float64
        np.testing.assert_array_equal(rec.units[k], u, err_msg=k)
        np.testing.assert_array_equal(rec.values[k], v, err_msg=k)
        assert rec.unit_counts[k] == count


# ---- reductions --------------------------------------------------------------------------


@pytest.mark.parametrize("kind", list(MODELS))
def test_recording_equals_reduced_embedding_outputs(kind):
    make, preproc = MODELS[kind]
    model = make().eval()
    x = inputs(kind)
    acts = {k: v.detach().numpy() for k, v in get_embedding_model(model)(x).items()}
    r = Recorder(model, preprocessor=preproc)(x)
    assert isinstance(r, Recording) and len(r) == r.batch_size == len(x)
    check_against(r, acts, preproc)
    assert r.skipped == [] and torch.equal(r.output, model(x))


class Const(nn.Module):
    """Returns a copy of the same tensor whatever its input: rows chosen for the test."""

    def __init__(self, t):
        super().__init__()
        self.t = t
        self.w = nn.Parameter(torch.zeros(1))

    def forward(self, x):
        return self.t.clone()


# CPU tensors NumPy can view are ranked by the database's own selection; bfloat16 by torch.
@pytest.mark.parametrize(
    "dtype",
    [
        torch.float32,
        torch.float64,
        torch.float16,
        torch.bfloat16,
        torch.int32,
        torch.int64,
        torch.uint8,
        torch.bool,
    ],
)
def test_ties_and_nan_as_numpy_argmax_picks(dtype):
    rows = np.array([[1, 5, 5, 2], [np.nan, 3, np.nan, 9], [1, np.nan, 7, 7], [2, 2, 2, 2], [0, 0, 0, 1]])
    if not dtype.is_floating_point:
        rows = np.nan_to_num(rows, nan=4)
    t = torch.tensor(rows).to(dtype)
    ref = t.to(torch.float64).numpy()

    r = Recorder(Const(t))(torch.zeros(len(rows)))
    want = ref.argmax(1)  # float64 holds every value exactly, so the picks are the same
    np.testing.assert_array_equal(r.units["Const"], want)
    np.testing.assert_array_equal(r.values["Const"], ref[np.arange(len(rows)), want])


def top_reference(a, m):
    """Strongest first, NaN counted largest, ties to the lower unit."""
    key = np.where(np.isnan(a), np.inf, a)
    nan_first = np.isnan(a)
    order = np.stack([np.lexsort((np.arange(a.shape[1]), -key[i], ~nan_first[i])) for i in range(len(a))])
    return order[:, :m]


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16])
@pytest.mark.parametrize("m", [2, 3])
def test_several_units_per_sample_strongest_first_ties_low(m, dtype):
    # Rows whose ties straddle the cut, NaN among the values, all equal, many equal zeros.
    rows = np.array(
        [
            [0.0, 3, 3, 3, 1, 3],
            [np.nan, 1, np.nan, 9, 9, 0],
            [2, 2, 2, 2, 2, 2],
            [0, 0, 0, 5, 0, 0],
            [np.inf, np.nan, 1, np.inf, -np.inf, np.nan],
        ],
        np.float32,
    )
    t = torch.tensor(rows).to(dtype)  # bfloat16 holds these values exactly

    r = Recorder(Const(t), units_per_sample=m)(torch.zeros(len(rows)))
    want = top_reference(rows, m)
    assert r.units["Const"].shape == (len(rows), m)
    np.testing.assert_array_equal(r.units["Const"], want)
    np.testing.assert_array_equal(r.values["Const"], np.take_along_axis(rows, want, 1).astype(np.float64))
    with pytest.raises(ValueError, match="fewer than units_per_sample"):
        Recorder(Const(t), units_per_sample=7)(torch.zeros(len(rows)))


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
def test_half_precision_model(dtype):
    model = CNN().eval().to(dtype)
    x = inputs("image").to(dtype)
    acts = {k: v.detach().float().numpy() for k, v in get_embedding_model(model)(x).items()}
    r = Recorder(model, preprocessor="image")(x)
    check_against(r, acts, "image")  # float32 holds every half value exactly


def test_in_place_operations_after_a_layer_do_not_change_the_recording():
    class Res(nn.Module):
        def __init__(self, inplace):
            super().__init__()
            self.conv = nn.Conv2d(2, 2, 3, padding=1)
            self.bn = nn.BatchNorm2d(2)
            self.act = nn.ReLU(inplace=inplace)
            self.inplace = inplace

        def forward(self, x):
            out = self.bn(self.conv(x))
            if self.inplace:
                out += x
                return self.act(out)
            return self.act(out + x)

    torch.manual_seed(0)
    a, b = Res(True).eval(), Res(False).eval()
    b.load_state_dict(a.state_dict())
    with torch.no_grad():
        a.bn.running_mean.fill_(3.0)  # values the identity and the ReLU change
        b.bn.running_mean.fill_(3.0)
    x = torch.randn(4, 2, 5, 5)
    got, want = Recorder(a, preprocessor="image")(x), Recorder(b, preprocessor="image")(x)
    for k in want.names:
        np.testing.assert_array_equal(got.units[k], want.units[k])
        np.testing.assert_array_equal(got.values[k], want.values[k])
    # the embedding model's stored bn output was overwritten in place: it differs
    stale = get_embedding_model(a)(x)["Res.bn"].reshape(4, -1).max(1).values
    assert not torch.equal(stale.double(), torch.tensor(want.values["Res.bn"]))


# ---- sequences and masks -----------------------------------------------------------------


def test_attention_mask_keeps_a_sentence_alone_and_in_a_padded_batch_alike():
    torch.manual_seed(1)
    model = Seq().eval()
    with torch.no_grad():
        model.emb.weight[0] = 5.0  # a padding embedding strong enough to win unmasked
    sentence = torch.randint(1, 20, (1, 4))
    batch = torch.randint(1, 20, (3, 9))
    batch[1] = 0  # padding id
    batch[1, :4] = sentence[0]
    mask = (batch != 0).long()
    mask[0] = mask[2] = 1
    rec = Recorder(model, preprocessor="text")
    alone = rec(sentence, attention_mask=torch.ones_like(sentence))
    padded = rec(batch, attention_mask=mask)
    explicit = rec.record(batch, mask=mask)
    for k in alone.names:
        if k in ("Seq.head", ".pred"):  # the model's own mean pools over the padding
            continue
        assert padded.units[k][1] == alone.units[k][0], k
        # batched matrix products may round differently
        assert padded.values[k][1] == pytest.approx(alone.values[k][0], rel=1e-5), k
        np.testing.assert_array_equal(explicit.units[k], padded.units[k])
    acts = {k: v.detach().numpy() for k, v in get_embedding_model(model)(batch).items()}
    check_against(padded, acts, "text", mask.numpy())
    # without the mask the padded positions count: the units of the test sentence differ
    unmasked = rec(batch)
    assert any(unmasked.units[k][1] != alone.units[k][0] for k in ("Seq.emb", "Seq.proj"))


def test_mask_of_another_shape_is_refused():
    rec = Recorder(Seq(), preprocessor="text")
    ids = inputs("text")
    with pytest.raises(ValueError, match="mask must have shape"):
        rec(ids, attention_mask=torch.ones(2, 9))
    with pytest.raises(ValueError, match="does not match the attention mask"):
        rec(ids, attention_mask=torch.ones(5, 4))
    with pytest.raises(TypeError, match=r"mask must be a torch\.Tensor"):
        rec.record(ids, mask=[[1] * 9] * 5)


# ---- entries without a batch axis --------------------------------------------------------


class WithPositions(nn.Module):
    """As transformers call position embeddings on a (1, T) id tensor, and a module whose
    output is a (1500, D) table."""

    def __init__(self):
        super().__init__()
        self.tok = nn.Embedding(20, 4)
        self.pos = nn.Embedding(9, 4)
        self.table = nn.Linear(4, 4)
        self.head = nn.Linear(4, 2)

    def forward(self, ids):
        pos = self.pos(torch.arange(ids.shape[1])[None])
        big = self.table(torch.ones(1500, 4))
        return self.head(self.tok(ids) + pos + big[: ids.shape[1]])


def test_entries_without_batch_axis_are_skipped_and_named_once():
    rec = Recorder(WithPositions(), preprocessor="text")
    with pytest.warns(UserWarning) as caught:
        r = rec(inputs("text", 3))
    named = sorted(str(w.message).split(" gave")[0].split(": ")[1] for w in caught)
    assert named == ["WithPositions.pos", "WithPositions.table"]
    assert sorted(rec.skipped) == sorted(r.skipped) == named
    assert "WithPositions.pos" not in r.units and set(r.names) == {
        "WithPositions.tok",
        "WithPositions.head",
        ".pred",
    }
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # once per name per recorder
        r2 = rec(inputs("text", 3))
    assert sorted(r2.skipped) == named and sorted(rec.skipped) == named


def test_a_name_once_skipped_stays_skipped_in_a_batch_of_one():
    model = WithPositions().eval()
    ids = inputs("text", 4)
    # Alone, a batch of one cannot tell the (1, T, D) position embeddings from a sample.
    with pytest.warns(UserWarning, match="WithPositions.table"):
        assert "WithPositions.pos" in Recorder(model, preprocessor="text")(ids[:1]).units
    rec = Recorder(model, preprocessor="text")
    with pytest.warns(UserWarning):
        r4 = rec(ids)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # named once per recorder: no second warning
        r1 = rec(ids[:1])
    for r in (r4, r1):
        assert "WithPositions.pos" in r.skipped and "WithPositions.pos" not in r.units
    assert r1.names == r4.names and sorted(rec.skipped) == sorted(r4.skipped)
    for name in r1.names:  # the sample alone reduces as it did inside the batch
        np.testing.assert_array_equal(r1.units[name], r4.units[name][:1])
        np.testing.assert_array_equal(r1.values[name], r4.values[name][:1])


def test_batch_size_comes_from_the_input():
    class KW(nn.Module):
        def __init__(self):
            super().__init__()
            self.fc = nn.Linear(3, 2)

        def forward(self, scale=1.0, input_values=None, other=None):
            return self.fc(input_values) * scale

    r = Recorder(KW())(scale=2.0, other=torch.zeros(7, 3), input_values=torch.ones(4, 3))
    assert r.batch_size == 4 and r.units["KW.fc"].shape == (4,)
    with pytest.raises(ValueError, match="no tensor argument"):
        Recorder(KW())(scale=2.0)


# ---- outputs -----------------------------------------------------------------------------


class Returns(nn.Module):
    def __init__(self, kind):
        super().__init__()
        self.fc = nn.Linear(3, 4)
        self.kind = kind

    def forward(self, x):
        y = self.fc(x)
        z = y * 2
        if self.kind == "dict":
            return {"hidden": y, "logits": z}
        if self.kind == "dict_nologits":
            return {"meta": "x", "hidden": y, "other": z}
        if self.kind == "tuple":
            return (None, z, y)
        return y


@pytest.mark.parametrize(
    ("kind", "pred", "want"),
    [
        ("tensor", None, "y"),
        ("dict", None, "z"),
        ("dict_nologits", None, "y"),
        ("tuple", None, "z"),
        ("dict", "hidden", "y"),
        ("tuple", 2, "y"),
        ("tensor", False, None),
        ("dict", False, None),
    ],
)
def test_pred_choice(kind, pred, want):
    model = Returns(kind)
    x = torch.randn(5, 3)
    r = Recorder(model, pred=pred)(x)
    y = model.fc(x).detach()
    if want is None:
        assert ".pred" not in r.names
        return
    t = {"y": y, "z": y * 2}[want]
    assert r.names[-1] == ".pred"
    np.testing.assert_array_equal(r.units[".pred"], t.argmax(1).numpy())


def test_model_output_pred_is_logits():
    transformers = pytest.importorskip("transformers")
    from transformers.modeling_outputs import SequenceClassifierOutput

    class HF(nn.Module):
        def __init__(self):
            super().__init__()
            self.fc = nn.Linear(3, 4)

        def forward(self, x):
            h = self.fc(x)
            return SequenceClassifierOutput(logits=-h, hidden_states=(h,))

    assert transformers
    x = torch.randn(6, 3)
    model = HF()
    r = Recorder(model)(x)
    np.testing.assert_array_equal(r.units[".pred"], (-model.fc(x)).argmax(1).numpy())
    r = Recorder(model, pred="hidden_states")
    with pytest.raises(TypeError, match="not a tensor"):
        r(x)


def test_tuple_returning_layers_by_explicit_element():
    class Rnn(nn.Module):
        def __init__(self):
            super().__init__()
            self.emb = nn.Embedding(20, 5)
            self.lstm = nn.LSTM(5, 6, batch_first=True)
            self.att = nn.MultiheadAttention(6, 2, batch_first=True)
            self.head = nn.Linear(6, 2)

        def forward(self, ids):
            h, _ = self.lstm(self.emb(ids))
            a, _ = self.att(h, h, h)
            return self.head(a[:, -1])

    model = Rnn().eval()
    ids = inputs("text", 4)
    plain = Recorder(model, preprocessor="text")(ids)
    assert "Rnn.lstm" not in plain.names and "Rnn.att" not in plain.names
    r = Recorder(model, preprocessor="text", outputs={"Rnn.lstm": 0, "Rnn.att": 1})(ids)
    h, _ = model.lstm(model.emb(ids))
    _, w = model.att(h, h, h)
    np.testing.assert_array_equal(r.units["Rnn.lstm"], h.detach().amax(1).argmax(1).numpy())
    assert r.unit_counts["Rnn.att"] == w.shape[-1]
    np.testing.assert_array_equal(r.units["Rnn.att"], w.detach().amax(1).argmax(1).numpy())
    with pytest.raises(ValueError, match="not one of the recorded layers"):
        Recorder(model, outputs={"Rnn.nothing": 0})
    with pytest.raises(TypeError, match="not a tensor"):
        Recorder(model, preprocessor="text", outputs={"Rnn.lstm": 1})(ids)


def test_dict_and_list_outputs_are_named_as_the_embedding_model_names_them():
    class Inner(nn.Module):
        def __init__(self):
            super().__init__()
            self.fc = nn.Linear(3, 4)

        def forward(self, x):
            y = self.fc(x)
            return {"a": y, "b": [y * 2, "text", y * 3]}

    class Outer(nn.Module):
        def __init__(self):
            super().__init__()
            self.inner = Inner()

        def forward(self, x):
            return self.inner(x)["a"]

    model = Outer()
    x = torch.randn(3, 3)
    acts = {k: v.detach().numpy() for k, v in get_embedding_model(model)(x).items()}
    r = Recorder(model)(x)
    check_against(r, acts, None)


# ---- hooks and layer choice --------------------------------------------------------------


def hook_count(model):
    return sum(len(m._forward_hooks) for m in model.modules())


def test_hooks_are_removed_on_exit_also_when_forward_raises():
    class Fails(CNN):
        def forward(self, x):
            super().forward(x)
            raise RuntimeError("boom")

    model = Fails()
    rec = Recorder(model, preprocessor="image")
    x = inputs("image")
    with pytest.raises(RuntimeError, match="boom"):
        rec(x)
    assert hook_count(model) == 0
    with pytest.raises(RuntimeError, match="boom"), rec:
        assert hook_count(model) == len(get_layer_names(model))
        rec(x)
    assert hook_count(model) == 0
    good = CNN()
    rec = Recorder(good, preprocessor="image")
    for _ in range(2):  # reusable
        with rec as entered:
            assert entered is rec
            good(x)  # a direct call records nothing and fails nothing
            r = rec(x)
        assert hook_count(good) == 0 and r.batch_size == len(x)
    with rec:
        rec.close()
        assert hook_count(good) == 0


@pytest.mark.parametrize(
    ("layers", "want"),
    [
        (None, ["CNN.fc", "CNN.block.0", "CNN.bn", "CNN.conv"]),
        ("CNN.fc", ["CNN.fc"]),
        ("CNN.b*", ["CNN.block.0", "CNN.bn"]),
        (nn.Conv2d, ["CNN.block.0", "CNN.conv"]),
        (lambda name, m: name.endswith("fc"), ["CNN.fc"]),
        (["CNN.fc", nn.BatchNorm2d], ["CNN.fc", "CNN.bn"]),
    ],
)
def test_layer_choice(layers, want):
    model = CNN().eval()
    rec = Recorder(model, layers, preprocessor="image")
    assert rec.layers == want
    r = rec(inputs("image"))
    assert set(r.names) == {*want, ".pred"}


def test_layer_items_that_match_nothing_or_are_of_no_kind():
    with pytest.raises(ValueError, match=r"'CNN\.nope' matches no layer"):
        Recorder(CNN(), ["CNN.fc", "CNN.nope"])
    with pytest.raises(ValueError, match="matches no layer"):
        Recorder(CNN(), nn.LSTM)
    with pytest.raises(TypeError, match="a layer item must be"):
        Recorder(CNN(), [3])


@pytest.mark.parametrize(
    ("kwargs", "error", "text"),
    [
        ({"model": object()}, TypeError, "must be a torch.nn.Module"),
        ({"units_per_sample": 0}, ValueError, "at least 1"),
        ({"units_per_sample": True}, TypeError, "must be an int"),
        ({"preprocessor": "audio"}, ValueError, "Invalid preprocessor specified: audio"),
        ({"preprocessor": 3}, TypeError, "must be str or None"),
        ({"pred": 1.5}, TypeError, "pred must be"),
        ({"outputs": {"CNN.fc": 1.5}}, TypeError, "must be a position"),
    ],
)
def test_argument_checks(kwargs, error, text):
    kwargs = {"model": CNN(), **kwargs}
    with pytest.raises(error, match=text):
        Recorder(**kwargs)


def test_preprocessor_needed_for_three_axes():
    with pytest.raises(ValueError, match="Preprocessor not specified"):
        Recorder(CNN())(inputs("image"))
    assert Recorder(CNN(), preprocessor=" Image\n").preprocessor == "image"


def test_recorder_keeps_nothing_of_the_activations():
    model = CNN().eval()
    rec = Recorder(model, preprocessor="image")
    r = rec(inputs("image", 64))
    held = (*r.units.values(), *r.values.values())
    assert all(a.nbytes <= 64 * 8 for a in held)
    assert rec._call is None and not any(isinstance(v, torch.Tensor) for v in vars(rec).values())


def test_no_gradient_is_kept():
    model = CNN()
    x = inputs("image").requires_grad_()
    r = Recorder(model, preprocessor="image")(x)
    assert not r.output.requires_grad


# ---- a real model from the hub -----------------------------------------------------------


def test_hub_sentence_model_with_padding():
    transformers = pytest.importorskip("transformers")
    name = "sentence-transformers/all-MiniLM-L6-v2"
    try:
        tok = transformers.AutoTokenizer.from_pretrained(name)
        model = transformers.AutoModel.from_pretrained(name).eval()
    except Exception as e:  # no hub here
        pytest.skip(f"{name} cannot be loaded from the hub: {type(e).__name__}: {e}")
    sentences = ["A cat sits.", "The quick brown fox jumps over the lazy dog by the river."]
    rec = Recorder(model, preprocessor="text")
    with pytest.warns(UserWarning):  # position embeddings have no batch axis
        batch = rec(**tok(sentences, padding=True, return_tensors="pt"))
    alone = rec(**tok(sentences[:1], return_tensors="pt"))
    assert any("position_embeddings" in s for s in rec.skipped)
    # With a batch of one the position embeddings' (1, T, D) cannot be told from a batch.
    assert set(batch.names) <= set(alone.names) and len(batch.names) > 30
    changed = [k for k in batch.names if alone.units[k][0] != batch.units[k][0]]
    assert changed == [], changed
    assert set(batch.names) - {".pred"} <= set(zizozova.get_layer_names(model))
