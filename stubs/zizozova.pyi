# Type stub for the zizozova extension module: its whole namespace, hand-written.
# Installed as the stub-only package zizozova-stubs, which is where mypy looks for the types
# of a bare extension module; tests/test_typing.py keeps it in step with the module.

import copy as copy
from collections.abc import Callable, Iterable, Mapping
from types import TracebackType
from typing import Any, Literal, Self, SupportsFloat, SupportsIndex, overload, type_check_only
from typing import Dict as Dict
from typing import List as List
from typing import Optional as Optional
from typing import Tuple as Tuple
from typing import Union as Union

import h5py as h5py
import numpy
import numpy.typing as npt
import torch as torch
from typing_extensions import Buffer

# Bound by the module for its own use. An aliased import would not be re-exported by a stub;
# annotations below name numpy directly, which every checker reads as a module.
np = numpy

_IndexArray = npt.NDArray[numpy.uint16 | numpy.uint32 | numpy.uint64]
_ValueArray = npt.NDArray[numpy.float32]
_Answer = tuple[_IndexArray, _ValueArray]
_IndexTypeName = Literal["uint16", "uint32", "uint64"]

__version__: str

_idx_dtypes: list[str]
_idx_dtypes_map: dict[str, int]
_idx_dtype_maxes: npt.NDArray[numpy.uint64]

def get_dtype(val: SupportsIndex | SupportsFloat, /) -> _IndexTypeName: ...

class Table:
    idxs: _IndexArray
    vals: _ValueArray
    _idxs_buffer: list[SupportsIndex]
    _vals_buffer: list[float]
    _flushed: bool
    def __init__(self, idxs: _IndexArray | None = None, vals: _ValueArray | None = None) -> None: ...
    def add(self, idx: SupportsIndex, val: SupportsFloat) -> None: ...
    def search(self, val: SupportsFloat, k: SupportsIndex) -> _Answer: ...
    def _search_uint16(self, val: SupportsFloat, k: SupportsIndex) -> _Answer: ...
    def _search_uint32(self, val: SupportsFloat, k: SupportsIndex) -> _Answer: ...
    def _search_uint64(self, val: SupportsFloat, k: SupportsIndex) -> _Answer: ...
    def _flush(self) -> None: ...
    def tobytes(self) -> bytes: ...
    @classmethod
    def frombytes(cls, byts: Buffer | npt.NDArray[numpy.uint8]) -> Self: ...
    @property
    def nbytes(self) -> int: ...
    @property
    def _search_fn(self) -> Callable[[SupportsFloat, SupportsIndex], _Answer]: ...
    @_search_fn.setter
    def _search_fn(self, value: Callable[[SupportsFloat, SupportsIndex], _Answer]) -> None: ...
    @_search_fn.deleter
    def _search_fn(self) -> None: ...

_Acts = Mapping[str, npt.NDArray[Any]]
# knn_query's layer weights: by position squared, all 1, per layer name, or one per layer queried.
_Weights = Literal["position2", "uniform"] | Mapping[str, SupportsFloat] | Iterable[SupportsFloat]
_Merged = list[dict[int, float]]
_Raw = dict[str, list[_Answer]]

@type_check_only
class _Transaction:
    # The block DB.transaction() returns; made by DB only, not a module name.
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> Literal[False]: ...

@type_check_only
class _JournalFile:
    # The file object h5py does a database's I/O through; made by DB only, not a module name.
    def seek(self, offset: int, whence: int = 0) -> int: ...
    def tell(self) -> int: ...
    def read(self, size: int | None = -1) -> bytes: ...
    def readinto(self, buffer: Buffer) -> int: ...
    def write(self, buffer: Buffer) -> int: ...
    def truncate(self, size: int | None = None) -> int: ...
    def flush(self) -> None: ...
    @property
    def name(self) -> str: ...

class DB:
    file: h5py.File
    cache: dict[str, Table]
    # Sync to stable storage at every commit (class default; an instance may override it).
    synchronous: bool
    # Keys of cached tables whose pairs may not be in the file although the table is flushed.
    _unwritten: set[str]
    # The read-only memo's owner (a capsule), or None for a writable database.
    _memo: object
    # The handle's re-entrant lock, held by every public operation.
    _lock: Any
    # The journaled file under `file` (None when the caller named a driver), whether this
    # DB still holds its share of it, and the path as given.
    _store: _JournalFile | None
    _holds: bool
    _path: str | None
    # Opened with mode "r": every write is refused, also over a file held writable here.
    _read_only: bool
    # The file's units_per_sample, read when it was opened.
    _units_per_sample: int
    def __init__(
        self,
        path: str,
        mode: str = "a",
        preprocessor: str | None = None,
        driver: str | None = None,
        *,
        units_per_sample: int | None = None,
        **driver_kwargs: Any,
    ) -> None: ...
    @property
    def units_per_sample(self) -> int: ...
    @property
    def preprocessor(self) -> str | None: ...
    @preprocessor.setter
    def preprocessor(self, value: str) -> None: ...
    def _create_table(self, k: str) -> Table: ...
    def _tomemory(self, k: str) -> Table: ...
    @overload
    def _get_table(self, k: str, create: Literal[True] = True) -> Table: ...
    @overload
    def _get_table(self, k: str, create: bool) -> Table | None: ...
    def _todisk(self, k: str) -> None: ...
    def _flush_cache(self) -> None: ...
    def _clear_cache(self) -> None: ...
    @property
    def path(self) -> str: ...
    def add(self, acts: _Acts, idx: int | Iterable[SupportsIndex]) -> None: ...
    # None when the arrays of acts differ in batch length. Raw answers need the keyword.
    @overload
    def search(
        self, acts: _Acts, k: SupportsIndex = 10, _postprocess: Literal[True] = True
    ) -> _Merged | None: ...
    @overload
    def search(self, acts: _Acts, k: SupportsIndex = 10, *, _postprocess: Literal[False]) -> _Raw | None: ...
    @overload
    def search(
        self, acts: _Acts, k: SupportsIndex = 10, _postprocess: bool = True
    ) -> _Merged | _Raw | None: ...
    def knn_query(
        self,
        acts: _Acts | Recording,
        k: SupportsIndex = 10,
        *,
        weights: _Weights = "position2",
        layers: Iterable[str] | None = None,
    ) -> tuple[npt.NDArray[numpy.int64], npt.NDArray[numpy.float32]]: ...
    def add_recording(self, recording: Recording, idx: int | Iterable[SupportsIndex]) -> None: ...
    def recorder(
        self,
        model: torch.nn.Module,
        layers: _LayerChoice | None = None,
        *,
        pred: _PredChoice = None,
        outputs: Mapping[str, int | str] | None = None,
    ) -> Recorder: ...
    def add_batches(
        self,
        model: torch.nn.Module,
        batches: Iterable[Any],
        *,
        transaction_batches: int = 20,
        progress: bool = False,
        resume: bool = False,
        **recorder_kwargs: Any,
    ) -> int: ...
    def layers(self) -> dict[str, int]: ...
    def transaction(self) -> _Transaction: ...
    @property
    def transaction_nbytes(self) -> int: ...
    def indices(self, layer: str | None = None) -> npt.NDArray[numpy.int64]: ...
    def remove(
        self, indices: SupportsIndex | Iterable[SupportsIndex] | npt.NDArray[numpy.integer[Any]]
    ) -> int: ...
    @property
    def read_cache_limit(self) -> int: ...
    @read_cache_limit.setter
    def read_cache_limit(self, value: SupportsIndex) -> None: ...
    @property
    def read_cache_nbytes(self) -> int: ...
    def __repr__(self) -> str: ...
    def __enter__(self, *args: object) -> Self: ...
    def __exit__(self, *args: object) -> None: ...
    def close(self) -> None: ...
    def __del__(self) -> None: ...

_LayerItem = str | type[torch.nn.Module] | Callable[[str, torch.nn.Module], bool]
_LayerChoice = _LayerItem | Iterable[_LayerItem]
_PredChoice = str | int | Literal[False] | None

class Recording:
    batch_size: int
    names: list[str]
    units: dict[str, npt.NDArray[numpy.int64]]
    values: dict[str, npt.NDArray[numpy.float64]]
    unit_counts: dict[str, int]
    skipped: list[str]
    output: Any
    def __init__(
        self,
        batch_size: int,
        names: list[str],
        units: dict[str, npt.NDArray[numpy.int64]],
        values: dict[str, npt.NDArray[numpy.float64]],
        unit_counts: dict[str, int],
        skipped: Iterable[str] | None = None,
        output: Any = None,
    ) -> None: ...
    def __len__(self) -> int: ...
    def __repr__(self) -> str: ...

class Recorder:
    model: torch.nn.Module
    layers: list[str]
    preprocessor: Literal["image", "text"] | None
    units_per_sample: int
    pred: _PredChoice
    outputs: dict[str, int | str]
    skipped: list[str]
    # The hooked (name, module) pairs, the handles of attached hooks, the with-block depth,
    # the call under way (a capsule, else None) and the names warned about.
    _targets: list[tuple[str, torch.nn.Module]]
    _handles: list[Any]
    _depth: int
    _call: object
    _warned: dict[str, None]
    def __init__(
        self,
        model: torch.nn.Module,
        layers: _LayerChoice | None = None,
        *,
        preprocessor: str | None = None,
        units_per_sample: int = 1,
        pred: _PredChoice = None,
        outputs: Mapping[str, int | str] | None = None,
    ) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, *args: object) -> None: ...
    def close(self) -> None: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Recording: ...
    def record(self, *args: Any, mask: torch.Tensor | None = None, **kwargs: Any) -> Recording: ...
    def __repr__(self) -> str: ...

def merge(
    destination: str, sources: Iterable[str], *, progress: bool = False, fold_in: bool = False
) -> None: ...
def get_layer_names(model: torch.nn.Module, /) -> list[str]: ...
def get_layer(model: torch.nn.Module, name: str) -> Any: ...
def get_layers_sorted_by_depth(model: torch.nn.Module, sample_input: Any) -> list[str]: ...

@type_check_only
class _wrapper(torch.nn.Module):
    # The embedding model's class, made afresh by every call; not a name of the module.
    _inner: torch.nn.Module
    def forward(self, *args: Any, **kwargs: Any) -> dict[str, torch.Tensor]: ...
    def __call__(self, *args: Any, **kwargs: Any) -> dict[str, torch.Tensor]: ...

def get_embedding_model(model: torch.nn.Module, /) -> _wrapper: ...
def _get_hook() -> tuple[list[Any], Callable[[Any], Callable[..., None]]]: ...
def _direct_hdf5(enabled: bool | None = None) -> bool: ...
def _hdf5_file_driver(enabled: bool | None = None) -> bool: ...
