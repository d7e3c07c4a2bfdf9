// The DB class.
#include "mnemara/db/database.hpp"

namespace zizozova::bind {

void bind_db(nb::module_&) {}

}  // namespace zizozova::bind
