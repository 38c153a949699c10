// The fingerprints of the posixpath.realpath bodies that the native walk
// repeats; see realpath_shapes.h.
#include "paths/realpath_shapes.h"

#include "paths/fnv.h"

#include <cstddef>
#include <initializer_list>

namespace nq {
namespace {

// Reduces a set of Python functions to one 64-bit number and looks that number up in a table of
// known walks. Each function gets its own hasher, which takes in its name, defaults, keyword
// defaults and code, while add_object descends through nested constants and code. A false from any
// helper abandons the whole fingerprint, possibly with an exception set that realpath_fingerprint
// clears. The tags, field order and number width all shape the result, so altering one means
// recomputing the table and altering the Python tool with it.
class Fnv {
public:
    void bytes(const void* data, size_t size) noexcept { hash_ = fnv1a(data, size, hash_); }
    void tag(char t) noexcept { bytes(&t, 1); }
    // Eight bytes, little-endian.
    void number(int64_t value) noexcept
    {
        // Shifting rather than copying memory gives the same bytes on any host: 258 goes in as 2,
        // 1, then six zeros.
        unsigned char le[8];
        for (int i = 0; i < 8; ++i)
            le[i] = static_cast<unsigned char>(static_cast<uint64_t>(value) >> (8 * i));
        bytes(le, sizeof le);
    }
    // Its length, then its bytes.
    void blob(const char* data, Py_ssize_t size) noexcept
    {
        // The length first keeps neighbours apart: "ab" then "c" would otherwise hash like "a"
        // then "bc".
        number(size);
        bytes(data, static_cast<size_t>(size));
    }
    uint64_t value() const noexcept { return hash_; }

private:
    uint64_t hash_ = fnv1a_basis;
};

// Nested code costs two levels, one for the code object and one for its co_consts tuple, so the
// function's own code is at depth 0 and code inside it at depth 2.
constexpr int max_depth = 16;

bool add_object(Fnv& h, PyObject* o, int depth) noexcept;

bool add_text(Fnv& h, PyObject* str) noexcept
{
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
    // A str holding a lone surrogate has no UTF-8 form and ends here with an exception set.
    if (utf8 == nullptr)
        return false;
    h.blob(utf8, size);
    return true;
}

bool add_attribute(Fnv& h, PyObject* o, const char* name, int depth) noexcept
{
    Ref value = steal(PyObject_GetAttrString(o, name));
    return value && add_object(h, value.get(), depth);
}

bool add_code(Fnv& h, PyObject* code, int depth) noexcept
{
    h.tag('C');
    // The file name and line numbers are not in the list, so the same body installed elsewhere
    // hashes alike.
    for (const char* name : {"co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_flags",
                             "co_code", "co_names", "co_varnames", "co_consts"})
        if (!add_attribute(h, code, name, depth))
            return false;
    return true;
}

// Each item's own hash, summed: a frozenset's order is its hashes'.
bool add_unordered(Fnv& h, PyObject* set, int depth) noexcept
{
    Ref iterator = steal(PyObject_GetIter(set));
    if (!iterator)
        return false;
    // Unsigned addition wraps and ignores order, which matters because str hashes can differ from
    // one process to the next.
    uint64_t sum = 0;
    Py_ssize_t count = 0;
    while (Ref item = steal(PyIter_Next(iterator.get()))) {
        Fnv one;
        if (!add_object(one, item.get(), depth))
            return false;
        sum += one.value();
        ++count;
    }
    // PyIter_Next returns null both at the end and on an error; only this check tells them apart.
    if (PyErr_Occurred())
        return false;
    h.tag('f');
    h.number(count);
    h.number(static_cast<int64_t>(sum));
    return true;
}

bool add_object(Fnv& h, PyObject* o, int depth) noexcept
{
    if (depth == max_depth)
        return false;
    ++depth;
    if (o == Py_None || o == Py_True || o == Py_False || o == Py_Ellipsis) {
        h.tag(o == Py_None ? 'N' : o == Py_True ? 'T' : o == Py_False ? 'F' : 'E');
        return true;
    }
    if (PyUnicode_CheckExact(o)) {
        h.tag('s');
        return add_text(h, o);
    }
    if (PyBytes_CheckExact(o)) {
        h.tag('b');
        h.blob(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o));
        return true;
    }
    if (PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyComplex_CheckExact(o)) {
        // The repr covers integers of any size and keeps 1 and 1.0 apart, though they share a tag.
        Ref text = steal(PyObject_Repr(o));
        h.tag('n');
        return text && add_text(h, text.get());
    }
    if (PyTuple_CheckExact(o)) {
        h.tag('t');
        // With the length, ((1,), 2) and ((1, 2),) give different bytes.
        h.number(PyTuple_GET_SIZE(o));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i)
            if (!add_object(h, PyTuple_GET_ITEM(o, i), depth))
                return false;
        return true;
    }
    if (PyFrozenSet_CheckExact(o))
        return add_unordered(h, o, depth);
    if (PyCode_Check(o))
        return add_code(h, o, depth);
    // Subclasses of the types above also end here, with no exception set.
    return false;
}

bool add_function(Fnv& h, PyObject* f) noexcept
{
    h.tag('P');
    if (!add_attribute(h, f, "__name__", 0) || !add_attribute(h, f, "__defaults__", 0))
        return false;
    Ref kwdefaults = steal(PyObject_GetAttrString(f, "__kwdefaults__"));
    if (!kwdefaults)
        return false;
    if (kwdefaults.get() == Py_None) {
        h.tag('N');
    } else {
        if (!PyDict_CheckExact(kwdefaults.get()))
            return false;
        h.tag('d');
        h.number(PyDict_GET_SIZE(kwdefaults.get()));
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // Insertion order counts here, unlike in a frozenset.
        while (PyDict_Next(kwdefaults.get(), &pos, &key, &value))
            if (!add_object(h, key, 0) || !add_object(h, value, 0))
                return false;
    }
    return add_attribute(h, f, "__code__", 0);
}

struct KnownBody {
    uint64_t fingerprint;
    RealpathWalk walk;
};

// tools/realpath_fingerprint.py prints a running interpreter's line.
constexpr KnownBody known_bodies[] = {
    {0x73a094b28ef475e5ULL, RealpathWalk::in_parts},  // 3.10.13
    {0x1ad52757fd7b697eULL, RealpathWalk::in_parts},  // 3.11.7
    {0x912be8596998a785ULL, RealpathWalk::in_parts},  // 3.12.1
    {0x980f091979cb0935ULL, RealpathWalk::one_loop},  // 3.13.0
    {0x1a10ae020f52d46bULL, RealpathWalk::one_loop},  // 3.13.15 (ALLOW_MISSING)
    {0x50c8ab8f127cc14fULL, RealpathWalk::one_loop},  // 3.14.10
    {0x30088f17b9d822f5ULL, RealpathWalk::one_loop},  // 3.15.2
};

}  // namespace

bool realpath_fingerprint(PyObject* const* functions, int count, uint64_t& fingerprint) noexcept
{
    uint64_t sum = 0;
    for (int i = 0; i < count; ++i) {
        Fnv one;
        if (!add_function(one, functions[i])) {
            // The caller's fingerprint is left unwritten on failure.
            PyErr_Clear();
            return false;
        }
        sum += one.value();
    }
    Fnv all;
    all.number(count);
    all.number(static_cast<int64_t>(sum));
    fingerprint = all.value();
    return true;
}

RealpathWalk known_realpath_walk(uint64_t fingerprint) noexcept
{
    for (const KnownBody& body : known_bodies)
        if (body.fingerprint == fingerprint)
            return body.walk;
    // On this answer record() fails, and the guard stays unusable.
    return RealpathWalk::none;
}

}  // namespace nq
