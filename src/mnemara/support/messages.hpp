// Every fixed text the module raises.
#pragma once

namespace zizozova::bind::msg {

inline constexpr const char* negative_index = "Sample index must be non-negative, got ";
inline constexpr const char* index_not_integer = "Sample index must be an integer, got ";
inline constexpr const char* index_out_of_range =
    "Sample index must be between 0 and 18446744073709551615, got ";
inline constexpr const char* integer_required = "an integer is required";
inline constexpr const char* int_too_large = "value too large to convert to int";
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
inline constexpr const char* merge_destination_type = "destination must be str, got ";
inline constexpr const char* merge_sources_type = "sources must be an iterable of str paths, got ";
inline constexpr const char* merge_no_sources = "sources must name at least one database file.";
inline constexpr const char* merge_tqdm_missing =
    "merge(progress=True) needs tqdm, which is not installed: pip install tqdm";
inline constexpr const char* merge_preproc_disagree = "Sources disagree on the preprocessor: ";
inline constexpr const char* internal = "zizozova internal error";

}  // namespace zizozova::bind::msg
