// Tables to records and back, for the database; the store deals in records only.
#include "mnemara/db/writeback.hpp"

#include <cstring>

#include "mnemara/db/store.hpp"
#include "mnemara/db/table.hpp"
#include "mnemara/support/arrays.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {

std::optional<nb::object> read_table(nb::handle file, nb::handle key) {
    std::optional<nb::object> arr = read_record_of(file, key);
    if (!arr) return std::nullopt;
    try {
        return table_frombytes(reinterpret_cast<PyObject*>(state().table_type), *arr);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_IndexError)) throw;
        raise_damaged(e, repr_text(key));
    }
}

nb::object table_of_record(std::span<const std::byte> record) {
    std::byte* data = nullptr;
    nb::object arr = new_array(state().uint8, record.size(), &data);  // the table may keep views
    if (!record.empty()) std::memcpy(data, record.data(), record.size());
    return table_frombytes(reinterpret_cast<PyObject*>(state().table_type), arr);
}

nb::object table_of_record(nb::handle record) {
    const auto n = static_cast<std::size_t>(PyBytes_GET_SIZE(record.ptr()));
    return table_of_record(
        {reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(record.ptr())), n});
}

void write_tables(nb::handle db, nb::handle unwritten,
                  const std::vector<std::pair<nb::object, nb::object>>& todo, bool whole,
                  std::vector<std::pair<nb::object, nb::object>>* written,
                  const std::function<void()>& before_write) {
    if (todo.empty()) return;
    for (const auto& [key, table] : todo)
        if (PySet_Add(unwritten.ptr(), key.ptr()) != 0) raise_pending();
    // Every record is built before the store sees the first: a table that cannot become a
    // record ends the pass there (with `whole`, before anything is written).
    std::vector<std::pair<nb::object, nb::object>> records;
    records.reserve(todo.size());
    std::optional<nb::python_error> failure;
    for (const auto& [key, table] : todo) {
        try {
            records.emplace_back(key, table_tobytes(table));  // flushes the table
        } catch (nb::python_error& e) {
            if (whole) throw;
            failure.emplace(std::move(e));
            break;
        }
    }
    if (before_write && !failure) before_write();
    write_records(db, records);
    for (const auto& entry : records)
        if (PySet_Discard(unwritten.ptr(), entry.first.ptr()) < 0) raise_pending();
    if (failure) throw std::move(*failure);
    if (written) *written = std::move(records);
}

}  // namespace zizozova::bind
