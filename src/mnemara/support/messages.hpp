// Every fixed text the module raises, whole: "{}" marks where a value goes, filled in order
// by raise() (errors.hpp). Several mirror the interpreter's own messages word for word,
// since callers compare them with what plain Python raises.
#pragma once

namespace zizozova::bind::msg {

// Sample indices and counts.
inline constexpr const char* negative_index = "Sample index must be non-negative, got {}.";
// The placeholder stands for whatever the caller passes, and fmt() takes text or C++ integers
// only. An object that is not an integer therefore has to arrive as a string, such as the results
// of type_name_of() or repr_text().
inline constexpr const char* index_not_integer = "Sample index must be an integer, got {}.";
// Both bounds are allowed values. An index above the range, from 18446744073709551616 on, fits no
// 64-bit type that std::to_string accepts, so it has to be passed as text, for example from
// repr_text().
inline constexpr const char* index_out_of_range =
    "Sample index must be between 0 and 18446744073709551615, got {}.";
// This text and the two after it have no placeholder, so raise() is called without values and
// copies them unchanged. Rewording them would break callers that compare them with plain Python's
// messages.
inline constexpr const char* integer_required = "an integer is required";
inline constexpr const char* int_too_large = "value too large to convert to int";
inline constexpr const char* long_too_large = "Python int too large to convert to C long";
// Takes no value, unlike no_index_type: passing one to raise() would send this text through fmt()
// with nothing to replace.
inline constexpr const char* buffered_index_too_large =
    "No index element type holds the largest buffered sample index: uint64 reaches "
    "18446744073709551615.";
// The element types form a ladder of uint16, uint32 and uint64: 65536 is the first value to need
// uint32, 4294967296 the first to need uint64, and 18446744073709551616 the first with no type
// left.
inline constexpr const char* no_index_type =
    "No index element type holds {}: the widest, uint64, reaches 18446744073709551615.";
inline constexpr const char* text_required = "{} must be str or None, got {}.";

// Arrays and buffers.
inline constexpr const char* not_ndarray = "{} must be a numpy.ndarray, got {}.";
// The argument's name comes first and the element type second. The words around the second
// placeholder already say "a one-dimensional ... array", so the value is just the type, as in
// "vals must be a one-dimensional float16 array."
inline constexpr const char* not_1d_of = "{} must be a one-dimensional {} array.";
// The lengths follow the order of the names in the text: idxs first, then vals. Swapped values
// would still format and would blame the wrong array.
inline constexpr const char* table_length_mismatch =
    "Table arrays idxs and vals differ in length: {} != {}.";
inline constexpr const char* buffer_length_mismatch =
    "Table buffers _idxs_buffer and _vals_buffer differ in length: {} != {}.";
inline constexpr const char* idxs_ladder =
    "idxs must be a one-dimensional uint16, uint32 or uint64 array.";
inline constexpr const char* idxs_1d = "idxs must be a one-dimensional array.";
// Separate from idxs_ladder because an array can have the right width and still be byte-swapped.
// The uint16 value 1 stored in the other byte order reads as 256, so using such data directly
// would name other samples.
inline constexpr const char* idxs_byte_order =
    "idxs must be a one-dimensional uint16, uint32 or uint64 array in native byte order.";
// A record is decoded as one run of bytes (raise_record_error takes it as a std::span). A strided
// view, such as every second byte of a buffer, has gaps that a span cannot describe.
inline constexpr const char* record_buffer_shape =
    "byts must be a one-dimensional, contiguous buffer of single bytes.";
// The quotes belong to the text, so both values must be bare names. A repr() here would double the
// quotes and the message would no longer match the interpreter's.
inline constexpr const char* no_attribute = "'{}' object has no attribute '{}'";

// Table records.
inline constexpr const char* record_type_code =
    "Table record type code must be 0 (uint16), 1 (uint32) or 2 (uint64), got {}.";
inline constexpr const char* record_truncated =
    "Table record is shorter than its {}-byte header, got {} bytes.";
// The first value is the index width in bytes, the second the count found. With uint32 indices, a
// count of 10 gives "must be a multiple of 4, got 10", since 10 bytes hold two indices and half of
// a third.
inline constexpr const char* record_index_not_whole =
    "Table record index byte count must be a multiple of {}, got {}.";
inline constexpr const char* record_index_too_long =
    "Table record index byte count {} runs past the end of the {}-byte record.";
// Values take two bytes apiece, whatever the index width, so an odd remainder after the index part
// cannot be split into whole values.
inline constexpr const char* record_value_odd =
    "Table record value part must have an even length, got {} bytes.";
// Counts elements, not bytes. With uint32 indices, 12 index bytes are 3 indices and 8 value bytes
// are 4 values, which is reported as "got 3 indices and 4 values".
inline constexpr const char* record_count_mismatch =
    "Table record must hold as many values as indices, got {} indices and {} values.";
// The limit is the largest unsigned 32-bit number and applies to the bytes of the index part, not
// to the entries. It allows 2147483647 indices as uint16, 1073741823 as uint32 and 536870911 as
// uint64.
inline constexpr const char* record_too_large =
    "Table is too large for a record: its index part would exceed 4294967295 bytes.";
// Ends in its second placeholder without a period, so that a whole sentence, such as a filled
// record_value_odd, can stand there with its own.
inline constexpr const char* record_damaged = "Table {} holds a damaged record: {}";
inline constexpr const char* record_not_dataset =
    "Table {} is stored as an object that is not a dataset.";
inline constexpr const char* record_not_bytes =
    "Table {} is stored as a dataset that is not one-dimensional uint8.";
// No article stands before the first-class part of the phrase, so the second value must bring one:
// "a scalar" or "a null", not "scalar".
inline constexpr const char* record_space =
    "Table {} is stored as a dataset with {} dataspace, not as one-dimensional uint8.";
// The values are the table, the kind of link with its article ("a soft", "an external"), and the
// detail shown in parentheses.
inline constexpr const char* record_through_link =
    "Table {} is reached through {} link ({}), which the database does not follow: it reads "
    "only datasets stored in the file itself.";
inline constexpr const char* record_foreign_storage =
    "Table {} is stored as {}, which the database never writes: it reads only plain uint8 "
    "datasets held in the file itself.";
// The declared size comes before the stored one. A table that declares 4096 bytes with 1024 stored
// reads "declares 4096 bytes, but the file stores 1024 bytes for it".
inline constexpr const char* record_short_storage =
    "Table {} declares {} bytes, but the file stores {} bytes for it: the record cannot be "
    "what it says.";
// Compares the declared size with the length of the whole file, where record_short_storage
// compares it with the table's own storage. The last value here is thus the file's size, not the
// table's.
inline constexpr const char* record_beyond_file =
    "Table {} declares {} bytes, more than the whole file holds ({} bytes): the record cannot "
    "be what it says.";
// The size of the whole file serves as the bound on the total length of the names. Deep nesting
// repeats the parent groups in the name of each table below them, so the listed names can take far
// more room than the groups do in the file.
inline constexpr const char* names_too_deep =
    "The file {} nests groups too deeply to list its tables: their names would take more than "
    "the {} bytes the whole file holds.";
inline constexpr const char* name_not_utf8 =
    "The file {} holds the name {}, which is not UTF-8 text; the database names its tables in "
    "UTF-8.";
// The file comes first, then the length found, then the limit. The length is in characters, not
// bytes.
inline constexpr const char* units_too_large =
    "The root attribute 'units' of {} holds {} characters, more than a record of unit counts "
    "takes ({} at most); the file was damaged or not written by this database.";
inline constexpr const char* units_too_deep =
    "The root attribute 'units' of {} nests JSON more than {} levels deep, which no record of "
    "unit counts does; the file was damaged or not written by this database.";

// Search answers.
inline constexpr const char* answer_not_pair = "A search answer must be a pair (indices, scores).";
inline constexpr const char* answer_indices =
    "Answer indices must be a one-dimensional uint16, uint32 or uint64 array.";

// The database.
inline constexpr const char* invalid_file = "Invalid file.";
inline constexpr const char* cache_not_dict = "DB.cache must be a dict, got {}.";
// "DB." is part of the text, here and in the other texts that open with "DB.{}:", so the value is
// the bare method name: "add" gives "DB.add:", while "DB.add" would give "DB.DB.add:".
inline constexpr const char* closed_database = "DB.{}: the database is closed.";
inline constexpr const char* txn_nested =
    "DB.transaction: a transaction is already open on this database (transactions do not "
    "nest).";
inline constexpr const char* txn_read_only =
    "DB.transaction: the database was opened read-only (mode 'r').";
inline constexpr const char* txn_used =
    "DB.transaction: this transaction has already been used; call db.transaction() for a new "
    "one.";
// Inside a transaction the tables are written only when the with block ends, so a refused call
// would otherwise meet a file that lacks what the block has gathered so far.
inline constexpr const char* txn_refused =
    "DB.{}: not allowed inside a transaction, whose tables are written when its with block "
    "ends; leave the block first.";
// Differs from txn_refused in whose transaction it is: here another DB handle on the same file
// holds it, and its later commit would replace what this call wrote.
inline constexpr const char* txn_other_handle =
    "DB.{}: a transaction is open on this file through another DB handle, and its commit "
    "would write over this call's tables; make the call through that handle, or after its "
    "with block ends.";
inline constexpr const char* preproc_not_specified =
    "Preprocessor not specified for activations with ndim > 2.";
inline constexpr const char* preproc_invalid = "Invalid preprocessor {}";
// The accepted names are spelled out in the text rather than filled in, and again in
// preproc_unset. A new preprocessor name means changing both.
inline constexpr const char* preproc_specified_invalid =
    "Invalid preprocessor specified: {}. Available preprocessors are: ['image', 'text']";
inline constexpr const char* preproc_stored_not_text =
    "The stored preprocessor must be str, got {}.";
inline constexpr const char* acts_empty =
    "acts holds no activations: pass a mapping from layer name to numpy array.";
inline constexpr const char* acts_not_ndarray =
    "Activations of layer {} must be a numpy.ndarray, got {}.";
inline constexpr const char* acts_no_units = "Activations of layer {} have no units: shape {}.";
// The batch size of the activations comes first, then the number of indices: 32 rows with 31
// indices read "(32) != length of indices (31)".
inline constexpr const char* batch_mismatch =
    "Batch size of activations ({}) != length of indices ({}).";
inline constexpr const char* idx_form =
    "idx must be a Python int (the first sample's index) or a sequence of sample indices, got "
    "{}.";
// HDF5 treats "/" in a name as a step into a group, and one name cannot be both a dataset and a
// group. With a table "a/1" present, the key "a/1/2" would need "a/1" as a group; the values are
// then "a/1/2" and "a/1".
inline constexpr const char* key_is_table =
    "Table key {} needs a group named {}, which is the name of a table; a layer name must not "
    "make one table's name a group of another's.";
// The same clash as key_is_table met from the other side: "a/1/2" is already there, so "a/1" is a
// group and cannot become a table. The values are the refused key, then the table found below it.
inline constexpr const char* key_is_group =
    "Table key {} names a group that holds table {}; a layer name must not make one table's "
    "name a group of another's.";
inline constexpr const char* key_not_text = "Table keys must be str, got {}.";
inline constexpr const char* layer_name_nul =
    "Layer name {} holds a NUL character, which HDF5 names cannot hold.";
inline constexpr const char* read_only =
    "DB.{}: the database was opened read-only (mode 'r'); open it with mode 'a' to write to "
    "it.";
inline constexpr const char* preproc_unset =
    "The preprocessor must be 'image' or 'text', got None: a stored preprocessor cannot be "
    "unset.";
inline constexpr const char* read_cache_writable =
    "read_cache_limit can only be set on a database opened with mode 'r'.";
inline constexpr const char* read_cache_limit_type = "read_cache_limit must be an integer, got {}.";
// Zero is within the range. As with sample indices, a limit beyond the upper bound has to be
// passed as text, because it fits no 64-bit integer.
inline constexpr const char* read_cache_limit_range =
    "read_cache_limit must be between 0 and 18446744073709551615, got {}.";
inline constexpr const char* knn_k_type = "k must be an integer, got {}.";
inline constexpr const char* knn_k_negative = "k must be non-negative, got {}.";
// The values are a layer, that layer's batch length and the length it was measured against: "fc
// has 8, the batch 16".
inline constexpr const char* knn_batch_mismatch =
    "Activation arrays differ in batch length: {} has {}, the batch {}.";
// Sample indices may use all of uint64, but this result is int64. The index 9223372036854775808 is
// valid for a table, yet its bits read as int64 give -9223372036854775808, so it is refused rather
// than returned negative.
inline constexpr const char* knn_index_int64 =
    "A sample index above 9223372036854775807 does not fit the int64 result; use search().";
inline constexpr const char* knn_layers_type =
    "layers must be None or a sequence of layer names of acts, got {}.";
inline constexpr const char* knn_layers_empty = "layers must name at least one layer of acts.";
inline constexpr const char* knn_layer_not_in_acts =
    "layers names {}, which acts does not hold; acts holds {}.";
inline constexpr const char* knn_layer_twice = "layers names {} twice.";
inline constexpr const char* knn_weights_type =
    "weights must be 'position2', 'uniform', a mapping of layer name to weight or a sequence "
    "of weights, got {}.";
inline constexpr const char* knn_weights_name =
    "weights must be 'position2' or 'uniform' when given as text, got {}.";
inline constexpr const char* knn_weights_count =
    "weights holds {} weights for the {} layers queried.";
inline constexpr const char* knn_weight_missing = "weights gives no weight for layer {}.";
inline constexpr const char* knn_weight_extra =
    "weights names {}, which is not a layer queried; the layers queried are {}.";
inline constexpr const char* knn_weight_not_number =
    "The weight of layer {} must be a number, got {}.";
// Zero is a permitted weight. NaN needs a finiteness test of its own: a plain "less than 0"
// comparison is false for it and would let it through.
inline constexpr const char* knn_weight_value =
    "The weight of layer {} must be finite and at least 0, got {}.";
inline constexpr const char* units_per_sample_type =
    "units_per_sample must be an integer or None, got {}.";
inline constexpr const char* units_per_sample_range =
    "units_per_sample must be an integer from 1 to 9223372036854775807, got {}.";
// The file's own setting comes first and the requested one last. The setting is fixed when the
// file is created, because tables filed under different numbers of units per sample would not be
// comparable.
inline constexpr const char* units_per_sample_differs =
    "The database files each sample under {} unit(s) per layer (units_per_sample, chosen when "
    "the file was created); it cannot be opened with units_per_sample={}.";
inline constexpr const char* units_per_sample_stored =
    "The file's attribute 'units_per_sample' must be an integer of at least 1, got {}.";
inline constexpr const char* unknown_layer =
    "The database holds no tables of layer {}; the layers it holds are {}.";
// Compares two unit counts, the filed one before the query's, and so covers a query with too many
// units as well as one with too few.
inline constexpr const char* query_units_filed =
    "Layer {} was filed with {} units; the query's activations of it have {}.";
// Compares the number of a stored unit with the query's unit count. This can only show that the
// query has too few units, not that the counts are equal.
inline constexpr const char* query_units_below =
    "Layer {} holds a table of unit {}, more than the query's activations of it have ({} units).";
inline constexpr const char* remove_indices_form =
    "indices must be a Python int or an iterable of sample indices, got {}.";
inline constexpr const char* indices_int64 =
    "A sample index above 9223372036854775807 does not fit the int64 result of indices().";

// The store's file driver, which h5py reaches by name.
inline constexpr const char* driver_no_target =
    "The zizozova_journal driver opens database files for zizozova.DB only.";
inline constexpr const char* driver_refused = "HDF5 refused the zizozova_journal driver.";

// Merging databases.
inline constexpr const char* merge_destination_type = "destination must be str, got {}.";
inline constexpr const char* merge_sources_type =
    "sources must be an iterable of str paths, got {}.";
inline constexpr const char* merge_source_type = "sources[{}] must be str, got {}.";
inline constexpr const char* merge_destination_open =
    "{} is open (a DB in this or another process holds it); close it before merging into it.";
inline constexpr const char* merge_no_sources = "sources must name at least one database file.";
inline constexpr const char* merge_tqdm_missing =
    "merge(progress=True) needs tqdm, which is not installed: pip install tqdm";
inline constexpr const char* merge_source_is_destination =
    "Source {} is the destination itself; fold_in=True merges an existing destination in, so "
    "leave it out of sources.";
// Folding in treats the existing destination as one more source. If it already holds the result of
// the same sources, their pairs are added a second time, which is why merging into it has to be
// asked for.
inline constexpr const char* merge_destination_exists =
    "Destination {} exists; merge(..., fold_in=True) merges its tables in as the first source "
    "(a re-run of the same build would then count every pair twice), or remove it to write "
    "it afresh";
inline constexpr const char* merge_same_file =
    "Sources {} and {} are the same file; each file may be merged once.";
inline constexpr const char* merge_preproc_disagree = "Sources disagree on the preprocessor: {}.";
inline constexpr const char* merge_units_disagree =
    "Sources disagree on units_per_sample (the units each sample is filed under per layer): {}.";
// Takes two table and source pairs, and their order matters: the first pair is the dataset, the
// second the table that needs a group of that name. It is the clash of key_is_table, spread over
// two files.
inline constexpr const char* merge_dataset_and_group =
    "Table {} of {} and table {} of {} cannot be stored in one file: the first is a dataset "
    "where the second needs a group.";
// A fragment, not a message: it has no period, so that its result can be set inside another
// sentence.
inline constexpr const char* merge_where = "{} of {}";  // a table and its source

// The journaled store.
inline constexpr const char* db_locked =
    "Unable to lock the database file: it is open for writing in another process, or open "
    "in another process while this one asks to write";
inline constexpr const char* db_open_read_only_here =
    "The database file is already open read-only in this process; close it before opening "
    "it for writing";
inline constexpr const char* db_open_here_truncate =
    "The database file is open in this process; close it before opening it with mode 'w'";
// For a journal that cannot be used at all; journal_foreign is for one that belongs to another
// state of the file. In both cases the text promises that nothing was changed, so it must be
// raised before any write.
inline constexpr const char* journal_damaged =
    "The rollback journal beside the database file is damaged and cannot restore it; the "
    "file and its journal were left as they are";
inline constexpr const char* journal_foreign =
    "The rollback journal {} was not written for the database file as it is now (the file "
    "was replaced, restored from a copy or written without the journal since); nothing was "
    "changed. If this file is the one to keep, move the journal away; if the journal belongs "
    "to a copy of the file kept elsewhere, put it beside that copy";
inline constexpr const char* journal_not_regular =
    "The rollback journal's name {} holds a symbolic link, FIFO or other thing that is not a "
    "file, which the database neither reads nor writes through; nothing was changed. Remove "
    "it, then open the database again";
inline constexpr const char* recovery_needs_write =
    "The database file has a rollback journal from a write that did not finish, and "
    "recovering it needs write access to the file and its directory, which this process "
    "lacks ({}); open it once with mode 'r+' as a user who may write it, then read it as "
    "before";
// The process that opened the database comes first, the current one second. Both are integers and
// are formatted by std::to_string.
inline constexpr const char* db_other_process =
    "The database was opened in process {} and cannot be used in process {}, a child made "
    "from it by fork (as multiprocessing does by default on Linux); nothing was read or "
    "written. Open the database again in this process, or start workers with the 'spawn' or "
    "'forkserver' method";
// The suffix "-journal" adds 8 bytes. With a limit of 255, a name of 250 bytes needs 258, and the
// last value is 255 - 8 = 247. The sizes are bytes, so a name with non-ASCII characters reaches
// the limit with fewer characters.
inline constexpr const char* journal_name_too_long =
    "The database file's name is too long for its rollback journal ('{}-journal' needs {} "
    "bytes, the file system holds names of at most {}); choose a name of at most {} bytes";
// The units and values must be equal in number and a multiple of the picks per row. With 2 picks
// each, 6 and 6 make three rows, while 7 and 7, or 6 and 8, make none.
inline constexpr const char* picks_malformed =
    "internal error: layer picks of {} units and {} values cannot be rows of {} picks each";
// Reading an argument can run Python code, and that code can close the database in the middle of a
// call. The text says that nothing was filed, so the check it reports must come before the first
// write.
inline constexpr const char* db_closed_in_call =
    "The database was closed during this call, by code the call ran (an __index__, __len__ "
    "or mapping method of its arguments); nothing was filed. Close the database only after "
    "the call returns";
inline constexpr const char* db_closed_in_query =
    "The database was closed during this call, by code the call ran (a method of its "
    "arguments); close the database only after the call returns.";
inline constexpr const char* merge_write_failed =
    "Could not write the merged file ({}: {}); the destination was left as it was";
inline constexpr const char* db_not_picklable =
    "cannot pickle 'DB' object: it holds an open database file; pass the path to the other "
    "process and open the database there";
// The first value is a verb completed by the text, the second the reason: "sync" gives "Could not
// sync the database file (...)".
inline constexpr const char* io_failed = "Could not {} the database file ({})";
// Here the first value names its own object, taken from the second column of io_steps: "read the
// journal" becomes "Could not read the rollback journal beside the database file (...)". A step
// with its own object that is missing from the table would get io_failed's ending as well and read
// "read the journal the database file".
inline constexpr const char* io_step_failed = "Could not {} ({})";
/// The pager's steps whose text names their own object, as messages say them in full
/// (io_step_failed); every other step is a verb for "the database file" (io_failed).
inline constexpr const char* io_steps[][2] = {
    {"read the journal", "read the rollback journal beside the database file"},
    {"check the journal", "check the rollback journal beside the database file"},
    {"create the journal", "create the rollback journal beside the database file"},
    {"name the journal", "name the rollback journal beside the database file"},
    {"remove the journal", "remove the rollback journal beside the database file"},
    {"restore the file from its journal", "restore the database file from its rollback journal"},
    {"restore the file's length from its journal",
     "restore the database file's length from its rollback journal"},
    {"sync the restored file", "sync the database file restored from its rollback journal"},
    {"open for recovery from its journal",
     "open the database file for recovery from its rollback journal"},
    {"name the new file", "name the new database file"},
};
// The two commit texts differ in what the caller may rely on. After this one the file is back at
// its last committed state; after commit_not_rolled_back it is not, and the journal must stay in
// place for the next open to restore it.
inline constexpr const char* commit_rolled_back =
    "Could not write the database file, which was rolled back to its last committed state ({})";
inline constexpr const char* commit_not_rolled_back =
    "Could not write the database file nor roll it back; the database is closed, and its "
    "journal restores the file at the next open ({})";
// The text puts a period after the first value, so that value must come without one. A filled
// io_failed fits: "Could not write the database file (...). The database was closed after ...".
inline constexpr const char* db_closed_after_failure =
    "{}. The database was closed after a failed write because it is shared with another DB "
    "object in this process; open it again";
inline constexpr const char* store_closed = "The database file is closed";
inline constexpr const char* kwarg_invalid =
    "'{}' is an invalid keyword argument for this function";
inline constexpr const char* seek_whence = "whence must be 0, 1 or 2, got {}.";
inline constexpr const char* seek_negative = "negative seek position {}";
inline constexpr const char* read_too_large = "read too large";
inline constexpr const char* embedded_null = "embedded null byte";

// Argument binding of the fast methods, and model instrumentation; as the interpreter says.
inline constexpr const char* too_many_positional =
    "{}() takes {} positional arguments but {} were given";
inline constexpr const char* unexpected_keyword = "{}() got an unexpected keyword argument '{}'";
inline constexpr const char* multiple_values = "{}() got multiple values for argument '{}'";
inline constexpr const char* missing_argument = "{}() missing required argument '{}'";
inline constexpr const char* missing_self = "{}() missing 1 required positional argument: 'self'";
// The fixed 1 is self, so the value counts self too: one surplus argument reads "but 2 were
// given".
inline constexpr const char* init_takes_self =
    "__init__() takes 1 positional argument but {} were given";
inline constexpr const char* init_no_keywords = "__init__() got an unexpected keyword argument";
inline constexpr const char* not_an_iterator = "'{}' object is not an iterator";
inline constexpr const char* unpack_too_few = "not enough values to unpack (expected 2, got {})";
inline constexpr const char* unpack_too_many = "too many values to unpack (expected 2, got {})";
// For an iterable whose length is not known. Stopping at the third item shows that there are too
// many, but not how many, so the text gives no count.
inline constexpr const char* unpack_too_many_unsized = "too many values to unpack (expected 2)";
inline constexpr const char* unpack_non_iterable = "cannot unpack non-iterable {} object";
inline constexpr const char* output_too_deep =
    "maximum recursion depth exceeded while storing a layer's output";
inline constexpr const char* corrupt_state = "corrupt captured state of {}";
inline constexpr const char* corrupt_recorder = "corrupt name recorder";

// The recorder.
inline constexpr const char* rec_no_batch_axis =
    "Recorder: {} gave an output of shape {}, whose first axis is not the batch ({}); it is "
    "not recorded (named in Recorder.skipped).";
// The second axis of both shapes is the position axis: an output of shape (8, 12, 768) does not
// fit a mask of shape (8, 10), since 12 positions meet 10.
inline constexpr const char* rec_mask_shape =
    "Recorder: the output of {} has shape {}, whose second axis does not match the attention "
    "mask of shape {}.";
inline constexpr const char* rec_mask_type = "Recorder: the mask must be a torch.Tensor, got {}.";
inline constexpr const char* rec_mask_batch =
    "Recorder: the mask must have shape (batch, positions) with batch {}, got {}.";
inline constexpr const char* rec_complex =
    "Recorder: the output of {} is complex; its units cannot be ranked.";
inline constexpr const char* rec_fewer_units =
    "Recorder: {} has {} units per row, fewer than units_per_sample ({}).";
inline constexpr const char* rec_hook_args =
    "hook() takes 3 positional arguments but {} were given";
// The element's position or key comes before the layer it was chosen from, and the type last. The
// text supplies the article "a", so the type is passed without one.
inline constexpr const char* rec_choice_not_tensor =
    "Recorder: outputs chooses element {} of {}'s output, which is a {}, not a tensor.";
inline constexpr const char* rec_layer_item =
    "Recorder: a layer item must be a name or glob pattern (str), a module type or a callable "
    "(name, module) -> bool, got {}.";
inline constexpr const char* rec_layer_unmatched =
    "Recorder: the layer item {} matches no layer of the model; its layers are {}.";
inline constexpr const char* rec_preproc_type =
    "Recorder: preprocessor must be str or None, got {}.";
inline constexpr const char* rec_model_type =
    "Recorder: the model must be a torch.nn.Module, got {}.";
inline constexpr const char* rec_m_type = "Recorder: units_per_sample must be an int, got {}.";
inline constexpr const char* rec_m_range = "Recorder: units_per_sample must be at least 1, got {}.";
inline constexpr const char* rec_pred_type =
    "Recorder: pred must be None, False, a key or attribute name (str) or a position (int), got "
    "{}.";
inline constexpr const char* rec_outputs_unknown =
    "Recorder: outputs names {}, which is not one of the recorded layers.";
inline constexpr const char* rec_outputs_type =
    "Recorder: outputs[{}] must be a position (int) or a key (str), got {}.";
inline constexpr const char* rec_no_input =
    "Recorder: no tensor argument gives the batch size (a tensor positional argument, or "
    "input_ids, pixel_values, input_values, input_features or another tensor keyword).";
inline constexpr const char* rec_input_0d =
    "Recorder: the first tensor argument has no axes, so it gives no batch size.";
inline constexpr const char* rec_pred_not_tensor =
    "Recorder: pred={} chooses a {} from the model's return, not a tensor.";
// Recordings filed and queried by the database.
inline constexpr const char* recording_type =
    "Expected a zizozova.Recording (what a Recorder call returns), got {}.";
inline constexpr const char* recording_attr_type = "Recording.{} must be a {}, got {}.";
inline constexpr const char* recording_batch = "Recording.batch_size must be at least 0, got {}.";
inline constexpr const char* recording_name_type = "Recording.names must hold str, got {}.";
inline constexpr const char* recording_name_twice = "Recording.names holds {} twice.";
inline constexpr const char* recording_missing = "Recording.{} has no entry {}.";
inline constexpr const char* recording_array_type =
    "Recording.{}[{}] must be a numpy.ndarray, got {}.";
// Five values: the attribute, the entry, the wanted element type, then the type and number of axes
// found. The last is the count of axes, not the shape.
inline constexpr const char* recording_array_form =
    "Recording.{}[{}] must be a {} array of one or two axes, got {} with {} axes.";
inline constexpr const char* recording_count_type =
    "Recording.unit_counts[{}] must be an int, got {}.";
inline constexpr const char* recording_count =
    "Recording.unit_counts[{}] must be at least 1, got {}.";
inline constexpr const char* recording_shapes =
    "Recording entry {}: units of shape {} and values of shape {} differ.";
// One row is accepted beside a full batch: for a batch size of 8, an entry may have 8 rows or 1,
// and 3 rows are refused.
inline constexpr const char* recording_rows =
    "Recording entry {} has {} rows; a recording of batch size {} holds that many, or one.";
inline constexpr const char* recording_per_row =
    "Recording entry {} holds {} units per row; the database files {} per sample "
    "(units_per_sample).";
// The unit comes before the layer's unit count. A unit outside that count would name a table for a
// unit that the layer does not have.
inline constexpr const char* recording_unit_range =
    "Recording entry {} names unit {}, outside its {} units.";
inline constexpr const char* recording_unit_twice =
    "Recording entry {} names unit {} twice in one row.";
inline constexpr const char* recording_empty =
    "The recording holds no entries: every output was skipped, or none of the recorded layers "
    "ran.";
inline constexpr const char* recorder_own_setting =
    "recorder() takes the database's own {}; it cannot be given.";
inline constexpr const char* batch_form =
    "Each batch must be (inputs, indices), or a loader's (x, ..., index), got {}.";
inline constexpr const char* txn_batches_type = "transaction_batches must be an int, got {}.";
inline constexpr const char* txn_batches_range = "transaction_batches must be at least 1, got {}.";
inline constexpr const char* rec_reentered =
    "Recorder: called from inside its own recording (the model's forward called the recorder).";

// Reports a mistake in the module's own binding code, not in a user's call: parse_signature raises
// AssertionError for malformed text while the module is being imported.
inline constexpr const char* bad_signature = "zizozova internal error: bad signature {}";
inline constexpr const char* internal = "zizozova internal error";

}  // namespace zizozova::bind::msg
