// Model instrumentation: the module functions of layer discovery and the embedding model.
#include "mnemara/torchutils/torchutils.hpp"

#include "mnemara/support/fastcall.hpp"
#include "mnemara/torchutils/embedding.hpp"
#include "mnemara/torchutils/layers.hpp"

namespace zizozova::bind {

// Publishes the layer functions and the hook factory to Python: each C++ function is a template
// argument of SignedFunction, and add_to receives the module, the signature text and the
// docstring. The two entry points let the caller register one group before and one after torch is
// imported; neither calls the functions it binds. The signature text is written by hand, so a
// change to the parameters of a bound function needs the same change here.
void bind_layer_functions(nb::module_& m) {
    // Every argument may be any object, None included: the object protocol decides.
    // None of these touches torch before it is called, so they exist before torch imports.
    SignedFunction<&get_layer_names>::add_to(
        m, "get_layer_names(model, /)",
        "The names of the model's layers (modules owning a parameter directly), in walk order:\n"
        "depth first, a module before its children, the last registered child first. The root\n"
        "is named by its class name, a child by its parent's name, '.', its attribute name.\n"
        "A module registered under two parents is listed under both names.");
    // For the name "Net.encoder.0" the lookup skips "Net", then takes attribute "encoder" of the
    // model and attribute "0" of that.
    SignedFunction<&get_layer>::add_to(
        m, "get_layer(model, name)",
        "The object that a dotted name leads to: the parts after the first are followed as\n"
        "attributes from the model (the first stands for the root and is not checked).\n"
        "Raises AttributeError for a part that is not an attribute.");
    // Completion order follows from forward hooks, which run after a module's forward returns: a
    // module that owns a parameter and calls other layers is listed after them.
    SignedFunction<&get_layers_sorted_by_depth>::add_to(
        m, "get_layers_sorted_by_depth(model, sample_input)",
        "Layer names in the order one forward pass, model(sample_input), completes them: one\n"
        "entry per call of a layer. The hooks it attaches are removed afterwards, also when\n"
        "the pass raises; the exception then reaches the caller.");
    SignedFunction<&get_embedding_model>::add_to(
        m, "get_embedding_model(model, /)",
        "A module, in evaluation mode, that runs a deep copy of the model and returns a dict\n"
        "of every layer's latest output by layer name (tensors inside dict and list outputs\n"
        "under their dotted paths) and the prediction under '.pred' when it is a tensor.\n"
        "Stored tensors are the layers' own objects, neither copied nor detached.");
}

void bind_get_hook(nb::module_& m) {
    SignedFunction<&get_hook>::add_to(
        m, "_get_hook()",
        "A new pair (lst, f): an empty list and a factory; f(x) returns a hook taking any\n"
        "positional arguments that appends x to lst on every call and returns None.");
}

}  // namespace zizozova::bind
