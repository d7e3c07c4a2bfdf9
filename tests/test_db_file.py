"""Opening, validating and closing a database file; moving tables between file and cache."""

import h5py
import numpy as np
import pytest

from zizozova import DB, Table


def test_new_file_layout(db_path):
    with DB(db_path) as db:
        assert db.path == db_path
        assert db.preprocessor is None
        assert db.cache == {}
    with h5py.File(db_path, "r") as f:
        assert dict(f.attrs) == {"version": "0.0.1"}
        assert list(f.keys()) == []


def test_new_file_settings_keep_replaced_space_reusable(db_path):
    DB(db_path).close()
    with h5py.File(db_path, "r") as f:
        strategy, persist, _ = f.id.get_create_plist().get_file_space_strategy()
        assert (strategy, persist) == (h5py.h5f.FSPACE_STRATEGY_FSM_AGGR, True)
        assert f["/"].id.get_create_plist().get_link_creation_order() & h5py.h5p.CRT_ORDER_TRACKED


def test_caller_file_options_pass_through(tmp_path):
    path = str(tmp_path / "mem.h5")
    db = DB(path, driver="core", backing_store=False, track_order=False)
    assert db.file.driver == "core"
    assert not db.file["/"].id.get_create_plist().get_link_creation_order()
    db.close()
    assert not (tmp_path / "mem.h5").exists()


def test_existing_plain_hdf5_file(tmp_path):
    path = str(tmp_path / "plain.h5")
    with h5py.File(path, "w") as f:
        f["data"] = np.arange(3)
    with pytest.raises(Exception) as e:
        DB(path, "r")
    assert type(e.value) is Exception and e.value.args == ("Invalid file.",)
    # The failed open released the file: it can be opened for writing at once.
    with h5py.File(path, "r+"):
        pass
    with DB(path) as db:
        assert db.file.attrs["version"] == "0.0.1"
        assert list(db.file["data"][()]) == [0, 1, 2]


def test_other_version_opens(db_path):
    with h5py.File(db_path, "w") as f:
        f.attrs["version"] = "9.9"
    with DB(db_path, "r") as db:
        assert db.file.attrs["version"] == "9.9"


@pytest.mark.parametrize("bad", [5, b"x.h5", 3.0])
def test_path_must_be_text(bad):
    with pytest.raises(TypeError, match="path"):
        DB(bad)


def test_open_errors_pass_through(tmp_path):
    with pytest.raises(FileNotFoundError):
        DB(str(tmp_path / "missing.h5"), "r")


def test_preprocessor_is_kept_by_reopen(db_path):
    DB(db_path, preprocessor="image").close()
    with DB(db_path, preprocessor="text") as db:
        assert db.preprocessor == "image"
    with DB(db_path) as db:
        assert db.preprocessor == "image"


@pytest.mark.parametrize("given, stored", [(" Image\n", "image"), ("TEXT", "text")])
def test_preprocessor_normalised(db_path, given, stored):
    with DB(db_path) as db:
        db.preprocessor = given
        assert db.preprocessor == stored
        assert db.file.attrs["preprocessor"] == stored


def test_invalid_preprocessor_leaves_attribute(db_path):
    with DB(db_path, preprocessor="text") as db:
        with pytest.raises(ValueError) as e:
            db.preprocessor = "images"
        assert str(e.value) == (
            "Invalid preprocessor specified: images. Available preprocessors are: ['image', 'text']"
        )
        with pytest.raises(AttributeError):
            db.preprocessor = None
        assert db.preprocessor == "text"


def test_context_manager_closes_on_error(db_path):
    with pytest.raises(RuntimeError, match="boom"):
        with DB(db_path) as db:
            assert isinstance(db, DB)
            raise RuntimeError("boom")
    assert not db.file.id.valid
    db.close()  # a second close is harmless


def test_get_table_absent_and_created(db_path):
    with DB(db_path) as db:
        assert db._get_table("table_x_0", create=False) is None
        assert db.cache == {}
        t = db._get_table("table_x_0")
        assert isinstance(t, Table) and t._flushed is False
        assert db.cache == {"table_x_0": t}
        with pytest.raises(KeyError):
            db._tomemory("table_y_0")
    with h5py.File(db_path, "r") as f:
        assert f["table_x_0"][()].tobytes() == b"\0" * 5


@pytest.mark.parametrize("method", ["_get_table", "_tomemory", "_todisk"])
def test_keys_must_be_text(db_path, method):
    with DB(db_path) as db:
        with pytest.raises(TypeError):
            getattr(db, method)(3)


def record_address(path, key):
    with h5py.File(path, "r") as f:
        return h5py.h5o.get_info(f.id, key.encode()).addr, f[key][()].tobytes()


def test_only_changed_tables_are_rewritten(db_path):
    with DB(db_path) as db:
        db.add({"a": np.array([[1.0, 0.0], [0.0, 2.0]])}, 0)
    before_a = record_address(db_path, "table_a_0")
    before_b = record_address(db_path, "table_a_1")
    with DB(db_path) as db:
        db.search({"a": np.array([[1.0, 0.0]])})
        db._get_table("table_a_1").add(7, 3.0)
        db._flush_cache()
        assert db.cache["table_a_1"]._flushed
        db._flush_cache()  # nothing changed since: writes nothing
    assert record_address(db_path, "table_a_0") == before_a
    after = record_address(db_path, "table_a_1")
    assert after[1] != before_b[1]
    with h5py.File(db_path, "r") as f:
        assert sorted(f.keys()) == ["table_a_0", "table_a_1"]
        t = Table.frombytes(f["table_a_1"][()])
        assert sorted(t.idxs.tolist()) == [1, 7]


def test_todisk_writes_one_table(db_path):
    with DB(db_path) as db:
        db._get_table("t1").add(1, 1.0)
        db._get_table("t2").add(2, 2.0)
        db._todisk("t1")
        db._todisk("missing")
        assert "t1" in db.file and "t2" not in db.file
        db.close()
        assert "t2" in h5py.File(db_path, "r")


def test_keys_with_slashes_make_groups(db_path):
    with DB(db_path) as db:
        db._get_table("layer/sub_3").add(4, 0.5)
    with DB(db_path) as db:
        assert db._get_table("layer/sub_3", create=False).idxs.tolist() == [4]


def test_searched_table_with_pending_pairs_is_still_written(db_path):
    with DB(db_path) as db:
        db.add({"a": np.array([[1.0]])}, 0)
        db._get_table("table_a_0").add(5, 1.0)  # pending in the cache
        db.search({"a": np.array([[1.0]])})  # flushes it, then writes it back
    with DB(db_path) as db:
        assert sorted(db._get_table("table_a_0").idxs.tolist()) == [0, 5]


def test_failed_record_stays_changed_and_is_retried(db_path):
    db = DB(db_path)
    t = db._get_table("table_a_0")
    t.add(2**64, 1.0)  # cannot be stored: the flush refuses it
    with pytest.raises(IndexError):
        db._flush_cache()
    with pytest.raises(IndexError):
        db.close()  # still pending, so close retries and fails before closing
    assert db.file.id.valid and db.cache == {"table_a_0": t}
    t._idxs_buffer[:] = [3]
    db.close()
    with DB(db_path, "r") as db:
        assert db._get_table("table_a_0").idxs.tolist() == [3]


def test_failed_write_stays_marked(db_path):
    DB(db_path).close()
    db = DB(db_path, "r")
    t = db._get_table("table_a_0")
    t.add(1, 1.0)
    with pytest.raises(ValueError, match=r"^DB\._flush_cache: the database was opened read-only"):
        db._flush_cache()  # refused before any record is built: the table stays changed
    assert t._flushed is False or "table_a_0" in db._unwritten
    with pytest.raises(ValueError, match="read-only"):
        db._clear_cache()
    assert db.cache == {"table_a_0": t}
    db.file.close()


def test_non_dataset_table_is_refused_not_replaced(db_path):
    with DB(db_path) as db:
        db.file.create_group("table_a_0")
        with pytest.raises(ValueError, match="table_a_0"):
            db.add({"a": np.array([[1.0]])}, 0)
        assert "table_a_0" in db.file and db.cache == {}
