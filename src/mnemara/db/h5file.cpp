// The database's one way into its HDF5 file: direct calls where they can be made, h5py's
// low-level calls otherwise, with the same checks on both.
#include "mnemara/db/h5file.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <utility>

#include "mnemara/db/hdf5.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind::h5file {
using namespace nb::literals;
namespace {

using hdf5::Fault;
using hdf5::Link;
using hdf5::LinkKind;
using hdf5::Refusal;

// HDF5's own values, which h5py hands on unchanged.
constexpr long link_hard = 0, link_soft = 1, link_external = 64;
constexpr long obj_group = 0, obj_dataset = 1;
constexpr long space_scalar = 0, space_null = 2;
constexpr long layout_virtual = 3;

// Gate for reads, kind lookups and walks. The Writer asks for hdf5::enabled() alone, so it may
// write directly where this returns false.
bool direct() { return hdf5::enabled() && hdf5::can_inspect(); }

// h5py's low-level calls take names as bytes. The length is passed on, so a NUL inside the name
// survives.
nb::object bytes_of(std::string_view s) {
    return steal_or_raise(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// A borrowed view: it holds only while the bytes object lives, and the macros do not check that
// the object is bytes. The buffer ends in a NUL, which lets callers pass data() on as a C string
// once they have ruled out inner NULs.
std::string_view view_of(nb::handle b) {
    return {PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

// For links already known not to be hard; a hard link passed here would come out as other_link.
Fault link_fault(long type) {
    if (type == link_soft) return Fault::soft_link;
    if (type == link_external) return Fault::external_link;
    return Fault::other_link;
}

// Turns a refusal into the ValueError for its fault. Link faults need `why.at`, the path up to and
// including the link; the two size faults need `declared` and `stored`. The other faults use
// neither.
[[noreturn]] void raise_refusal(nb::handle file, std::string_view key, const Refusal& why) {
    const std::string t = table_in_file(file, key);
    switch (why.fault) {
    case Fault::soft_link:
        raise(PyExc_ValueError, msg::record_through_link, t, "a soft", shown(why.at));
    case Fault::external_link:
        raise(PyExc_ValueError, msg::record_through_link, t, "an external", shown(why.at));
    case Fault::other_link:
        raise(PyExc_ValueError, msg::record_through_link, t, "a user-defined", shown(why.at));
    case Fault::null_space: raise(PyExc_ValueError, msg::record_space, t, "a null");
    case Fault::scalar_space: raise(PyExc_ValueError, msg::record_space, t, "a scalar");
    case Fault::virtual_layout:
        raise(PyExc_ValueError, msg::record_foreign_storage, t,
              "a virtual dataset (its data taken from other datasets, which may lie in other "
              "files)");
    case Fault::external_storage:
        raise(PyExc_ValueError, msg::record_foreign_storage, t,
              "a dataset whose data lies in files outside it (external storage)");
    case Fault::filtered:
        raise(PyExc_ValueError, msg::record_foreign_storage, t, "a compressed or filtered dataset");
    case Fault::short_storage:
        raise(PyExc_ValueError, msg::record_short_storage, t, why.declared, why.stored);
    case Fault::beyond_file:
        raise(PyExc_ValueError, msg::record_beyond_file, t, why.declared, why.stored);
    case Fault::not_bytes: raise(PyExc_ValueError, msg::record_not_bytes, t);
    // Faults without wording of their own leave the switch for the general error below it.
    case Fault::group:
    case Fault::not_dataset:
    case Fault::none: break;
    }
    raise(PyExc_ValueError, msg::record_not_dataset, t);
}

long int_attr(nb::handle o, const char* name) { return nb::cast<long>(o.attr(name)); }

// ---- through h5py ------------------------------------------------------------------------

enum class Step { ok, absent, refused };

/// h5py's form of following a path part by part from the root through hard links to
/// groups: on `ok`, `at` is the group holding the last part, `leaf` that part (a hard link).
Step follow_h5py(nb::handle file, std::string_view path, nb::object& at, nb::object& leaf,
                 Refusal& why) {
    // The file's id stands for its root group, so the descent starts there.
    at = file.attr("id");
    const std::vector<std::string_view> parts = hdf5::path_parts(path);
    if (parts.empty()) return Step::absent;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        nb::object part = bytes_of(parts[i]);
        nb::object links = at.attr("links");
        // Existence is asked first because get_info raises for a missing link, and a missing part
        // is an ordinary answer here.
        if (!truthy(links.attr("exists")(part))) return Step::absent;
        const long type = int_attr(links.attr("get_info")(part), "type");
        if (type != link_hard) {
            why.fault = link_fault(type);
            // The parts are views into `path`, so this distance is the length of the path up to
            // the link. For "a/b/c" with a soft link at b it is 3, which gives "a/b".
            why.at.assign(path.data(), static_cast<std::size_t>(parts[i].end() - path.begin()));
            return Step::refused;
        }
        // The last part is not opened or looked into; whether it is a dataset, a group or
        // something else is for the caller to find out.
        if (i + 1 == parts.size()) {
            leaf = part;
            break;
        }
        nb::object info = nb::handle(state().h5o_get_info)(at, part);
        // Nothing can lie below a dataset or a named type, so the path is absent rather than
        // refused.
        if (int_attr(info, "type") != obj_group) return Step::absent;
        at = nb::handle(state().h5g_open)(at, part);
    }
    return Step::ok;
}

// Three results: an array when the record was read; nullopt with `refused` false when there is no
// such link; nullopt with `refused` true when something is there that may not be read, with `why`
// saying what. Errors of h5py itself pass through.
std::optional<nb::object> read_h5py(nb::handle file, std::string_view key, Refusal& why,
                                    bool& refused) {
    const State& s = state();
    nb::object at, leaf;
    if (key.find('/') == std::string_view::npos) {
        // A name in the root: the link's type in one call, its absence told apart from a
        // failure only when that call fails.
        at = file.attr("id");
        leaf = bytes_of(key);
        nb::object links = at.attr("links");
        long type = link_hard;
        try {
            type = int_attr(links.attr("get_info")(leaf), "type");
        } catch (nb::python_error& e) {
            // Something like KeyboardInterrupt is not an Exception and passes straight on. For the
            // rest, a link that does exist means the lookup really failed, and its own error is
            // raised again.
            if (!e.matches(PyExc_Exception)) throw;
            if (!truthy(links.attr("exists")(leaf))) return std::nullopt;
            throw;
        }
        if (type != link_hard) {
            refused = true;
            why.fault = link_fault(type);
            why.at.assign(key);
            return std::nullopt;
        }
    } else {
        const Step step = follow_h5py(file, key, at, leaf, why);
        if (step == Step::absent) return std::nullopt;
        if (step == Step::refused) {
            refused = true;
            return std::nullopt;
        }
    }
    // Set ahead of the checks, so that each early nullopt below counts as a refusal; it is cleared
    // once they have all passed.
    refused = true;
    nb::object ds;
    try {
        ds = call(s.h5d_open, {at.ptr(), leaf.ptr()});
    } catch (nb::python_error& e) {
        // The type explains a failed open: a group or another object becomes a refusal. A dataset
        // that will not open, or a type that cannot be read (still -1), lets the open's error
        // stand.
        long type = -1;
        try {
            type = int_attr(nb::handle(s.h5o_get_info)(at, leaf), "type");
        } catch (nb::python_error&) {  // the open's own error says what is wrong
        }
        if (type == obj_dataset || type == -1) throw;
        why.fault = type == obj_group ? Fault::group : Fault::not_dataset;
        return std::nullopt;
    }
    nb::object shape = ds.attr("shape");
    if (shape.is_none() || nb::len(shape) != 1) {
        // A record has exactly one dimension. Null and scalar spaces get their own faults; a shape
        // such as (2, 3) is neither and is reported as not_bytes.
        const long cls = nb::cast<long>(ds.attr("get_space")().attr("get_simple_extent_type")());
        why.fault = cls == space_null     ? Fault::null_space
                    : cls == space_scalar ? Fault::scalar_space
                                          : Fault::not_bytes;
        return std::nullopt;
    }
    if (!truthy(ds.attr("dtype").attr("__eq__")(nb::handle(s.uint8)))) {
        why.fault = Fault::not_bytes;
        return std::nullopt;
    }
    const auto n = nb::cast<std::uint64_t>(shape[0]);
    // As on the direct path: a dataset with an address in the file is contiguous there.
    const bool contiguous = !ds.attr("get_offset")().is_none();
    // Only a dataset without an address needs its creation settings read. That includes chunked
    // and compact ones, and also contiguous ones whose space was never allocated, which pass this
    // block and meet the storage check below.
    if (!contiguous) {
        nb::object dcpl = ds.attr("get_create_plist")();
        const long layout = nb::cast<long>(dcpl.attr("get_layout")());
        const long external = nb::cast<long>(dcpl.attr("get_external_count")());
        const long filters = nb::cast<long>(dcpl.attr("get_nfilters")());
        if (layout == layout_virtual || external > 0 || filters > 0) {
            why.fault = layout == layout_virtual ? Fault::virtual_layout
                        : external > 0           ? Fault::external_storage
                                                 : Fault::filtered;
            return std::nullopt;
        }
    }
    // Fewer stored bytes than declared would have the read hand back fill values as if they were
    // data. A dataset declared with 100 bytes and never written has 0 stored and is refused; an
    // empty one has 0 of 0 and passes. Small contiguous records skip this extra call.
    if (!contiguous || n > hdf5::large_record) {
        const auto stored = nb::cast<std::uint64_t>(ds.attr("get_storage_size")());
        if (stored < n) {
            why = {Fault::short_storage, n, stored, {}};
            return std::nullopt;
        }
    }
    // Compared before the array is allocated, so a damaged length cannot ask for memory far beyond
    // what the file could hold.
    if (n > hdf5::large_record) {
        const auto size = nb::cast<std::uint64_t>(file.attr("id").attr("get_filesize")());
        if (n > size) {
            why = {Fault::beyond_file, n, size, {}};
            return std::nullopt;
        }
    }
    refused = false;
    // The array comes uninitialised; the read over the whole space fills each byte of it.
    nb::object arr = nb::handle(s.np_empty)(shape[0], nb::handle(s.uint8));
    ds.attr("read")(nb::handle(s.h5s_all), nb::handle(s.h5s_all), arr);
    return arr;
}

using Names = std::vector<std::pair<std::string, long>>;  // name, link type

/// The links of one group through h5py; false when the group does not track creation order.
bool list_h5py(nb::handle gid, bool creation_order, Names& names) {
    // The callback returns None, which keeps the iteration going, and it refers to `names`, so it
    // must not outlive this call.
    nb::object collect = nb::cpp_function([&names](nb::bytes name, nb::handle info) {
        names.emplace_back(std::string(name.c_str(), name.size()), int_attr(info, "type"));
    });
    try {
        gid.attr("links").attr("iterate")(
            collect, "info"_a = true,
            "idx_type"_a =
                nb::handle(creation_order ? state().index_crt_order : state().index_name));
    } catch (nb::python_error& e) {
        // In creation order a failure is taken to mean that the group does not track it, and the
        // caller starts over by name. In name order there is nothing left to try, so the error
        // stands.
        if (!creation_order || !e.matches(PyExc_Exception)) throw;
        return false;
    }
    return true;
}

enum class Walked { done, unordered, too_deep };

/// h5py's form of the walk in db/hdf5 (walk_links): iterative, each group entered once,
/// within the same budget.
Walked walk_h5py(nb::handle file, bool creation_order, std::uint64_t budget,
                 const hdf5::LinkVisitor& visit) {
    const State& s = state();
    // One group being walked. Its links are listed in full beforehand and `next` is the first one
    // not yet handled, so no h5py iteration is open while the visitor runs. The root's path is
    // empty, which keeps its children free of a leading slash.
    struct Frame {
        nb::object group;
        std::string path;
        Names names;
        std::size_t next = 0;
    };
    using Key = std::pair<unsigned long long, unsigned long long>;  // file number, address
    // A group can have several hard links, even one from inside itself, so it is recognised by its
    // place in the file and not by its path.
    const auto key_of = [](nb::handle info) {
        return Key{nb::cast<unsigned long long>(info.attr("fileno")),
                   nb::cast<unsigned long long>(info.attr("addr"))};
    };
    nb::object fid = file.attr("id");
    // The root counts as entered from the start, so a hard link back to it is not followed.
    std::set<Key> entered{key_of(nb::handle(s.h5o_get_info)(fid))};
    std::vector<Frame> stack(1);
    stack.back().group = fid;
    if (!list_h5py(fid, creation_order, stack.back().names)) return Walked::unordered;
    std::uint64_t used = 0;
    // `used` is the length of the paths held now: those of the frames on the stack and those the
    // visitor kept. A finished frame gives its share back; a kept path's share stays.
    const auto pop = [&] {
        used -= stack.back().path.size();
        stack.pop_back();
    };
    while (!stack.empty()) {
        // This reference dies with the pop or push_back further down, so nothing may use `f` or
        // `name` after those.
        Frame& f = stack.back();
        if (f.next == f.names.size()) {
            pop();
            continue;
        }
        const std::size_t i = f.next++;
        const std::string& name = f.names[i].first;
        const long type = f.names[i].second;
        std::string path = f.path.empty() ? name : f.path + "/" + name;
        const std::size_t bytes = path.size();
        if (type != link_hard) {
            const LinkKind kind = type == link_soft       ? LinkKind::soft
                                  : type == link_external ? LinkKind::external
                                                          : LinkKind::other;
            // The visitor's true means it kept the path, and only then are its bytes counted.
            if (visit(std::move(path), kind) && (used += bytes) > budget) return Walked::too_deep;
            continue;
        }
        nb::object nm = bytes_of(name);
        nb::object info = nb::handle(s.h5o_get_info)(f.group, nm);
        const long otype = int_attr(info, "type");
        if (otype != obj_group) {
            const LinkKind kind = otype == obj_dataset ? LinkKind::dataset : LinkKind::other;
            if (visit(std::move(path), kind) && (used += bytes) > budget) return Walked::too_deep;
            continue;
        }
        // The visitor gets a copy because the path is still needed for the child's frame.
        if (visit(std::string(path), LinkKind::group)) used += bytes;
        // A group is reported under each name it is met by, but its contents only under the first.
        // This is what ends a walk through a cycle.
        if (!entered.insert(key_of(info)).second) continue;
        Frame child;
        child.group = nb::handle(s.h5g_open)(f.group, nm);
        child.path = std::move(path);
        if (!list_h5py(child.group, creation_order, child.names)) return Walked::unordered;
        // A parent whose last link this was leaves before its child enters, so a chain of single
        // groups holds one path at a time. Going from "a" to "a/b" gives back 1 byte and adds 3,
        // leaving 3 in use and not 4.
        if (f.next == f.names.size()) pop();
        if ((used += bytes) > budget) return Walked::too_deep;
        stack.push_back(std::move(child));
    }
    return Walked::done;
}

/// Visits every link of the file, in creation order where every group tracks it, else in
/// name order (a walk that meets a group without it starts again: `restart` forgets what
/// the visitor kept). ValueError when the paths would outgrow the file.
void walk(nb::handle file, const hdf5::LinkVisitor& visit, const std::function<void()>& restart) {
    // A file's names take room in it: paths kept beyond its size can only come from nesting
    // built to make them grow with the square of its depth.
    std::optional<std::uint64_t> size;
    if (direct()) {
        const std::int64_t id = hdf5::id_of(file.attr("id"));
        // Stays at fallback when the file size cannot be had, which sends the walk to h5py.
        hdf5::Outcome o = hdf5::Outcome::fallback;
        {
            // Held across both attempts, so the visitor and `restart` run under the lock.
            const hdf5::Locked lock;
            size = hdf5::file_size(id);
            if (size) {
                o = hdf5::walk_links(id, true, *size + hdf5::large_record, visit);
                // From this walk, absent means a group without creation order.
                if (o == hdf5::Outcome::absent) {
                    restart();
                    o = hdf5::walk_links(id, false, *size + hdf5::large_record, visit);
                }
            }
        }
        if (o == hdf5::Outcome::done) return;
        if (o == hdf5::Outcome::refused)
            raise(PyExc_ValueError, msg::names_too_deep, repr_text(file.attr("filename")), *size);
        // The direct walk may have reported links before it gave up; they are forgotten so that
        // h5py's walk does not list them twice.
        restart();
    }
    if (!size) size = nb::cast<std::uint64_t>(file.attr("id").attr("get_filesize")());
    Walked w = walk_h5py(file, true, *size + hdf5::large_record, visit);
    if (w == Walked::unordered) {
        restart();
        w = walk_h5py(file, false, *size + hdf5::large_record, visit);
    }
    if (w == Walked::too_deep)
        raise(PyExc_ValueError, msg::names_too_deep, repr_text(file.attr("filename")), *size);
}

}  // namespace

// For messages only: the result is quoted and may be escaped, so it cannot serve as a name to look
// up.
std::string shown(std::string_view utf8) {
    PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr);
    if (s) return repr_text(nb::steal(s));
    PyErr_Clear();  // bytes that are not UTF-8 are shown escaped, as bytes are
    // The bytes 61 ff, for example, come out as 'a\xff'.
    nb::object escaped = steal_or_raise(PyUnicode_DecodeUTF8(
        utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "backslashreplace"));
    return "'" + str_text(escaped) + "'";
}

std::string table_in_file(nb::handle file, std::string_view key) {
    return fmt(msg::merge_where, shown(key), repr_text(file.attr("filename")));
}

nb::object name_text(nb::handle file, std::string_view utf8) {
    PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr);
    if (s) return nb::steal(s);
    // Only undecodable bytes get the explanation; a failure such as running out of memory is
    // passed on unchanged.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) raise_pending();
    PyErr_Clear();
    raise(PyExc_ValueError, msg::name_not_utf8, repr_text(file.attr("filename")), shown(utf8));
}

std::optional<nb::object> read_record(nb::handle file, nb::handle key) {
    const std::string_view name = view_of(key);
    Refusal why;
    // A name with a NUL cannot be a C string: h5py's path takes it.
    if (direct() && name.find('\0') == std::string_view::npos) {
        nb::object arr;
        hdf5::Outcome got;
        {
            const hdf5::Locked lock;
            // The lock ends with this block, so raising a refusal and falling back to h5py both
            // happen without it.
            got = hdf5::read_record(hdf5::id_of(file.attr("id")), name.data(), arr, why);
        }
        if (got == hdf5::Outcome::absent) return std::nullopt;
        if (got == hdf5::Outcome::done) return arr;
        if (got == hdf5::Outcome::refused) raise_refusal(file, name, why);
        why = {};  // the library could not say: h5py's path gives its answer or its error
    }
    bool refused = false;
    std::optional<nb::object> arr = read_h5py(file, name, why, refused);
    if (refused) raise_refusal(file, name, why);
    return arr;
}

// Links are not followed: a soft or external link on the way or at the end gives Holds::other,
// even if it leads to a dataset.
Holds holds(nb::handle file, const std::string& path) {
    const auto of_kind = [](LinkKind k) {
        return k == LinkKind::dataset ? Holds::dataset
               : k == LinkKind::group ? Holds::group
                                      : Holds::other;
    };
    if (direct() && path.find('\0') == std::string::npos) {
        LinkKind kind = LinkKind::other;
        hdf5::Outcome got;
        {
            const hdf5::Locked lock;
            got = hdf5::path_kind(hdf5::id_of(file.attr("id")), path.c_str(), kind);
        }
        if (got == hdf5::Outcome::absent) return Holds::nothing;
        if (got == hdf5::Outcome::done) return of_kind(kind);
    }
    nb::object at, leaf;
    Refusal why;
    const Step step = follow_h5py(file, path, at, leaf, why);
    if (step == Step::absent) return Holds::nothing;
    if (step == Step::refused) return Holds::other;
    const long type = int_attr(nb::handle(state().h5o_get_info)(at, leaf), "type");
    return type == obj_dataset ? Holds::dataset : type == obj_group ? Holds::group : Holds::other;
}

std::vector<std::string> table_paths(nb::handle file) {
    std::vector<std::string> out;
    walk(
        file,
        [&](std::string&& path, LinkKind kind) {
            // Groups are not kept, so they do not count as kept paths in the budget. Everything
            // else is listed, links and odd objects included, so a path from here may still be
            // refused by read_record.
            if (kind == LinkKind::group) return false;
            out.push_back(std::move(path));
            return true;
        },
        [&] { out.clear(); });
    return out;
}

// Lists groups as well, in name order. There is no h5py fallback: nullopt means the direct walk
// was not possible or did not finish, and a partial list is dropped.
std::optional<std::vector<std::string>> link_paths(nb::handle file) {
    if (!direct()) return std::nullopt;
    std::vector<std::string> out;
    hdf5::Outcome o = hdf5::Outcome::fallback;
    {
        const hdf5::Locked lock;
        const std::int64_t id = hdf5::id_of(file.attr("id"));
        if (const std::optional<std::uint64_t> size = hdf5::file_size(id))
            o = hdf5::walk_links(id, false, *size + hdf5::large_record,
                                 [&](std::string&& path, LinkKind) {
                                     out.push_back(std::move(path));
                                     return true;
                                 });
    }
    if (o != hdf5::Outcome::done) return std::nullopt;
    return out;
}

// `n` must be the length of `arr`: it alone sets the size of the dataset, while the write takes
// the whole array.
void write_record_array(nb::handle create, nb::handle fid, nb::handle kb, nb::handle arr,
                        std::size_t n) {
    const State& s = state();
    nb::object space = call(s.h5s_create_simple, {nb::make_tuple(n).ptr()});
    PyObject* args[6] = {fid.ptr(), kb.ptr(), s.native_uint8, space.ptr(), s.lcpl, s.dcpl};
    // The first four arguments are positional; the two property lists after them are matched to
    // the names in create_kwnames, so their order must agree with that tuple.
    nb::object ds = steal_or_raise(PyObject_Vectorcall(create.ptr(), args, 4, s.create_kwnames));
    // An empty record is complete once its dataset exists.
    if (n) ds.attr("write")(nb::handle(s.h5s_all), nb::handle(s.h5s_all), arr);
}

namespace {

/// The name for a direct call, or nullptr when it holds a NUL that a C string would cut.
const char* c_name(nb::handle b) {
    const std::string_view v = view_of(b);
    return std::memchr(v.data(), 0, v.size()) ? nullptr : v.data();
}

}  // namespace

// `loc_` is the raw id behind `fid_`, which is held along with it. Where direct calls are off it
// stays empty, and the methods then go through h5py, except remove_ending, which returns nullopt.
Writer::Writer(nb::handle file) : fid_(file.attr("id")) {
    if (hdf5::enabled()) loc_ = hdf5::id_of(fid_);
}

void Writer::replace_record(nb::handle kb, nb::handle record) {
    const char* name = loc_ ? c_name(kb) : nullptr;
    if (name) {
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(record.ptr())),
            static_cast<std::size_t>(PyBytes_GET_SIZE(record.ptr())));
        const hdf5::Locked lock;
        if (hdf5::replace_record(*loc_, name, bytes) == hdf5::Outcome::done) return;
    }
    // The library refused (nothing of the new dataset left) or cannot take the name: h5py.
    const State& s = state();
    nb::object arr = nb::handle(s.np_frombuffer)(record, nb::handle(s.uint8));
    const Py_ssize_t n = PyBytes_GET_SIZE(record.ptr());
    try {
        // The old link goes first because a dataset cannot be created under a name already taken.
        // A KeyError only says there was no record yet; another error ends the call before
        // anything new is created.
        fid_.attr("unlink")(kb);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyError)) throw;
    }
    write_record_array(s.h5d_create, fid_, kb, arr, static_cast<std::size_t>(n));
}

void Writer::remove_if_present(nb::handle name) {
    if (const char* c = loc_ ? c_name(name) : nullptr) {
        const hdf5::Locked lock;
        if (hdf5::remove_if_present(*loc_, c) == hdf5::Outcome::done) return;
    }
    // Asked first because unlinking a missing name raises.
    if (truthy(fid_.attr("links").attr("exists")(name))) fid_.attr("unlink")(name);
}

// nullopt means the names could not be listed and nothing was removed; an empty list means none
// ended in `suffix`.
std::optional<std::vector<std::string>> Writer::remove_ending(std::string_view suffix) {
    if (!loc_) return std::nullopt;
    std::optional<std::vector<std::string>> names;
    {
        const hdf5::Locked lock;
        names = hdf5::names_ending(*loc_, suffix);
    }
    // Removal starts after the listing is complete and its lock released; remove_if_present takes
    // the lock itself for each name.
    if (names)
        for (const std::string& name : *names) remove_if_present(bytes_of(name));
    return names;
}

void remove_table(nb::handle file, const std::string& key) {
    // The groups on the way are opened one from the next, so a deep path costs its length.
    const std::vector<std::string_view> parts = hdf5::path_parts(key);
    if (parts.empty()) return;
    std::vector<nb::object> groups{file.attr("id")};
    // groups[0] is the root and groups[i] the group named by the first i parts, so groups[i] hangs
    // in groups[i - 1] under parts[i - 1].
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        groups.push_back(nb::handle(state().h5g_open)(groups.back(), bytes_of(parts[i])));
    groups.back().attr("unlink")(bytes_of(parts.back()));
    // Groups left empty go too, innermost first. After removing "a/b/t", an empty "a/b" is
    // unlinked from "a", then "a" from the root if it is empty as well. The first group still
    // holding something ends the loop, since those above it hold that group, and the root itself
    // is never unlinked.
    for (std::size_t i = groups.size() - 1; i > 0; --i) {
        if (nb::cast<long long>(groups[i].attr("get_num_objs")()) != 0) break;
        groups[i - 1].attr("unlink")(bytes_of(parts[i - 1]));
    }
}

}  // namespace zizozova::bind::h5file
