"""Small PyTorch models shared by the layer-discovery and embedding-model tests."""

from torch import nn


class Net(nn.Module):
    """No parameter of its own; children conv, act, block (linear, relu, linear), head."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(1, 2, 3)
        self.act = nn.ReLU()
        self.block = nn.Sequential(nn.Linear(8, 4), nn.ReLU(), nn.Linear(4, 3))
        self.head = nn.Linear(3, 2)

    def forward(self, x):
        return self.head(self.block(self.act(self.conv(x)).flatten(1)))
