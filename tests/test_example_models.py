"""The pretrained-network examples' shared helpers (examples/pretrained_models.py)."""

import os
import sys
import types

import numpy as np
import pytest

torch = pytest.importorskip("torch")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import pretrained_models as pm  # noqa: E402


class ClassTokenModel(torch.nn.Module):
    """Returns what a vision transformer returns: a pooled output that is a view of the
    last hidden state (its class token)."""

    def __init__(self):
        super().__init__()
        self.outputs = []

    def forward(self, x):
        hidden = x.new_ones((x.shape[0], 257, 384)) * x[:, :1, None]
        self.outputs.append(hidden)
        return types.SimpleNamespace(last_hidden_state=hidden, pooler_output=hidden[:, 0])


def test_pooled_vectors_are_copies_not_views_of_the_outputs():
    # A view would keep each pass's whole hidden state alive for as long as the vectors.
    model = ClassTokenModel()
    loaded = pm.Loaded("vit", "here", model, "image", "image")
    pm._tap_pooled(loaded, pm.ModelEntry("here", "image"))
    with torch.no_grad(), loaded.collect() as kept:
        for i in range(3):
            model(torch.full((2, 4), float(i)))
    for hidden in model.outputs:
        hidden.zero_()
    assert [v.shape for v in kept] == [(2, 384)] * 3
    for i, v in enumerate(kept):
        np.testing.assert_array_equal(v, np.full((2, 384), float(i), np.float32))
    assert loaded.pooled() is kept[2]
