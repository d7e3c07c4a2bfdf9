// Pickling the module's functions by reference.
#include "mnemara/support/pickling.hpp"

namespace zizozova::bind {
namespace nb = nanobind;

void make_functions_picklable(nb::module_& m) {
    // Functions bound as builtins pickle by reference already; a reduction registered for
    // their type would apply to every builtin of the interpreter.
    if (PyCFunction_Check(m.attr("get_dtype").ptr())) return;
    // A reduction that returns a str tells pickle to store a global: the function's
    // __module__ and this name, checked on the way out to resolve to the same object.
    nb::object reduce =
        nb::cpp_function([](nb::handle f) -> nb::object { return f.attr("__qualname__"); },
                         nb::arg("f"), nb::sig("def _reduce_function(f, /) -> str"));
    nb::module_::import_("copyreg").attr("pickle")(
        nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(m.attr("get_dtype").ptr()))), reduce);
}

}  // namespace zizozova::bind
