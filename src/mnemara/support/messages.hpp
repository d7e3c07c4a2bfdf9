// Every fixed text the module raises.
#pragma once

namespace zizozova::bind::msg {

inline constexpr const char* negative_index = "Sample index must be non-negative, got ";
inline constexpr const char* index_not_integer = "Sample index must be an integer, got ";
inline constexpr const char* index_out_of_range =
    "Sample index must be between 0 and 18446744073709551615, got ";
inline constexpr const char* integer_required = "an integer is required";
inline constexpr const char* int_too_large = "value too large to convert to int";
inline constexpr const char* long_too_large = "Python int too large to convert to C long";
inline constexpr const char* buffered_index_too_large =
    "No index element type holds the largest buffered sample index: uint64 reaches "
    "18446744073709551615.";
inline constexpr const char* table_length_mismatch =
    "Table arrays idxs and vals differ in length: ";
inline constexpr const char* buffer_length_mismatch =
    "Table buffers _idxs_buffer and _vals_buffer differ in length: ";
inline constexpr const char* idxs_byte_order =
    "idxs must be a one-dimensional uint16, uint32 or uint64 array in native byte order.";
inline constexpr const char* record_buffer_shape =
    "byts must be a one-dimensional, contiguous buffer of single bytes.";
inline constexpr const char* text_required = " must be str or None, got ";
inline constexpr const char* invalid_file = "Invalid file.";
inline constexpr const char* preproc_not_specified =
    "Preprocessor not specified for activations with ndim > 2.";
inline constexpr const char* preproc_invalid = "Invalid preprocessor ";
inline constexpr const char* preproc_specified_invalid = "Invalid preprocessor specified: ";
inline constexpr const char* preproc_available = ". Available preprocessors are: ['image', 'text']";
inline constexpr const char* acts_empty =
    "acts holds no activations: pass a mapping from layer name to numpy array.";
inline constexpr const char* idx_form =
    "idx must be a Python int (the first sample's index) or a sequence of sample indices, got ";
inline constexpr const char* key_is_table =
    ", which is the name of a table; a layer name must not make one table's name a group "
    "of another's.";
inline constexpr const char* key_is_group =
    "; a layer name must not make one table's name a group of another's.";
inline constexpr const char* layer_name_nul =
    " holds a NUL character, which HDF5 names cannot hold.";
inline constexpr const char* closed_database = ": the database is closed.";
inline constexpr const char* read_cache_writable =
    "read_cache_limit can only be set on a database opened with mode 'r'.";
inline constexpr const char* read_cache_limit_type = "read_cache_limit must be an integer, got ";
inline constexpr const char* read_cache_limit_range =
    "read_cache_limit must be between 0 and 18446744073709551615, got ";
inline constexpr const char* knn_k_negative = "k must be non-negative, got ";
inline constexpr const char* knn_batch_mismatch = "Activation arrays differ in batch length: ";
inline constexpr const char* knn_index_int64 =
    "A sample index above 9223372036854775807 does not fit the int64 result; use search().";
inline constexpr const char* merge_destination_type = "destination must be str, got ";
inline constexpr const char* merge_sources_type = "sources must be an iterable of str paths, got ";
inline constexpr const char* merge_destination_open =
    " is open (a DB in this or another process holds it); close it before merging into it.";
inline constexpr const char* merge_no_sources = "sources must name at least one database file.";
inline constexpr const char* merge_tqdm_missing =
    "merge(progress=True) needs tqdm, which is not installed: pip install tqdm";
inline constexpr const char* merge_preproc_disagree = "Sources disagree on the preprocessor: ";
inline constexpr const char* internal = "zizozova internal error";

// The journaled store.
inline constexpr const char* db_locked =
    "Unable to lock the database file: it is open for writing in another process, or open "
    "in another process while this one asks to write";
inline constexpr const char* db_open_read_only_here =
    "The database file is already open read-only in this process; close it before opening "
    "it for writing";
inline constexpr const char* db_open_here_truncate =
    "The database file is open in this process; close it before opening it with mode 'w'";
inline constexpr const char* journal_damaged =
    "The rollback journal beside the database file is damaged and cannot restore it; the "
    "file and its journal were left as they are";
inline constexpr const char* commit_rolled_back =
    "Could not write the database file, which was rolled back to its last committed state";
inline constexpr const char* commit_not_rolled_back =
    "Could not write the database file nor roll it back; the database is closed, and its "
    "journal restores the file at the next open";
inline constexpr const char* db_closed_after_failure =
    "The database was closed after a failed write because it is shared with another DB "
    "object in this process; open it again";
inline constexpr const char* store_closed = "The database file is closed";
inline constexpr const char* kwarg_invalid = "' is an invalid keyword argument for this function";

}  // namespace zizozova::bind::msg
