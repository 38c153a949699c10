// Path safety: validate_file_path.
//
// Refuses a path that spells out a ".." component, resolves it with the
// module global `os` (os.path.realpath, looked up at each use) and, with a
// base directory, refuses a canonical form outside the base's.
#include "function/binding.h"
#include "paths/realpath.h"
#include "paths/realpath_guard.h"
#include "shared/compat.h"
#include "shared/errors.h"
#include "shared/globals.h"
#include "shared/interned.h"

namespace nq {
namespace {

// The line of the def; every statement's line is counted from it.
constexpr int def_line = 38;

enum : int {
    line_traversal = def_line + 22,
    line_resolve = def_line + 28,
    line_base = def_line + 32,
    line_contain = def_line + 33,
    line_return = def_line + 38,
};

// os.path.realpath(value), looking `os` up afresh. While that is the
// interpreter's own function and nobody could tell, the walk is native;
// where the native walk gives up, the function itself answers.
Ref realpath(PyObject* value, NativeRealpath& native) noexcept
{
    // A read that this thread's cache answers, with nobody's code run and
    // no lock taken. On free-threaded builds the cache holds the object
    // until this thread's outermost call returns; elsewhere only the
    // namespace does, and the walk lets go of the interpreter lock, during
    // which another thread may drop it: held here, as a lookup's would be.
    PyObject* os = silent_global(Global::os);
    Ref held;
    if (os != nullptr && !compat::free_threaded)
        held = borrow(os);
    if (os == nullptr) {
        held = load_global(Global::os);
        if (!held)
            return {};
        os = held.get();
        // A lookup that could have run somebody's code may have changed
        // the file system since the last walk.
        if (!global_read_is_silent(Global::os))
            native.forget();
    }
    if (realpath_is_genuine(os)) {
        Ref resolved = native.resolve(value, mirrored_realpath_walk());
        if (resolved)
            return resolved;
    }
    native.forget();
    // Code runs from here on, which may rebind the global: held strongly.
    if (!held)
        held = borrow(os);
    Ref os_path = getattr(held.get(), interned.path);
    Ref function = os_path ? getattr(os_path.get(), interned.realpath) : Ref();
    return function ? call(function.get(), value) : Ref();
}

// os.sep, looking `os` up afresh: what the realpath guard recorded while
// `os` is the genuine module and its dict still holds that (reading it
// again would run nobody's code and give the same object).
Ref separator() noexcept
{
    if (PyObject* os = silent_global(Global::os))
        if (PyObject* sep = genuine_separator(os))
            return borrow(sep);
    Ref os = load_global(Global::os);
    return os ? getattr(os.get(), interned.sep) : Ref();
}

// Whether path.split(sep) has a ".." element, for a separator of one
// character: the components are found where they are, none is copied.
int has_parent_between(PyObject* path, Py_UCS4 sep) noexcept
{
    const Py_ssize_t n = PyUnicode_GET_LENGTH(path);
    const int kind = PyUnicode_KIND(path);
    const void* data = PyUnicode_DATA(path);
    for (Py_ssize_t start = 0;;) {
        Py_ssize_t next = PyUnicode_FindChar(path, sep, start, n, 1);
        if (next == -2)
            return -1;
        Py_ssize_t end = next < 0 ? n : next;
        if (end - start == 2 && PyUnicode_READ(kind, data, start) == '.' &&
            PyUnicode_READ(kind, data, start + 1) == '.')
            return 1;
        if (next < 0)
            return 0;
        start = next + 1;
    }
}

// ".." in path.split(os.sep): 1 yes, 0 no, -1 error.
int has_parent_component(PyObject* path) noexcept
{
    Ref sep = separator();
    if (!sep)
        return -1;
    PyObject* s = sep.get();
    if (PyUnicode_CheckExact(s) && compat::ready(s) == 0 && PyUnicode_GET_LENGTH(s) == 1 &&
        compat::ready(path) == 0)
        return has_parent_between(path, PyUnicode_READ_CHAR(s, 0));
    if (PyErr_Occurred())
        return -1;
    Ref parts = PyUnicode_CheckExact(s) ? steal(PyUnicode_Split(path, s, -1))
                                        : steal(PyObject_CallMethodOneArg(path, interned.split, s));
    return parts ? PySequence_Contains(parts.get(), interned.dotdot) : -1;
}

// resolved == base, or resolved starts with base followed by os.sep.
// 1 inside, 0 outside, -1 error.
int is_inside(PyObject* resolved, PyObject* base) noexcept
{
    Ref differs = steal(PyObject_RichCompare(resolved, base, Py_NE));
    int different = differs ? PyObject_IsTrue(differs.get()) : -1;
    if (different <= 0)
        return different < 0 ? -1 : 1;
    Ref sep = separator();
    if (!sep)
        return -1;
    // Only the root directory's canonical form already ends with the
    // separator; everything below the root is inside it (appending another
    // separator would admit nothing but the root itself).
    bool is_root = PyUnicode_CheckExact(base) && PyUnicode_CheckExact(sep.get()) &&
                   PyUnicode_GET_LENGTH(sep.get()) > 0 &&
                   PyUnicode_Tailmatch(base, sep.get(), 0, PY_SSIZE_T_MAX, 1) == 1;
    Ref prefix = is_root ? borrow(base) : steal(PyNumber_Add(base, sep.get()));
    if (!prefix)
        return -1;
    // str.startswith of two exact str, which nobody can replace or see.
    if (PyUnicode_CheckExact(resolved) && PyUnicode_CheckExact(prefix.get()))
        return static_cast<int>(PyUnicode_Tailmatch(resolved, prefix.get(), 0, PY_SSIZE_T_MAX, -1));
    Ref starts = steal(PyObject_CallMethodOneArg(resolved, interned.startswith, prefix.get()));
    return starts ? PyObject_IsTrue(starts.get()) : -1;
}

PyObject* validate_file_path_body(PyObject* const* args, int& line) noexcept
{
    PyObject* path = args[0];
    PyObject* base_dir = args[1];

    line = line_traversal;
    int traversal = has_parent_component(path);
    if (traversal < 0)
        return nullptr;
    if (traversal) {
        raise_format(PyExc_ValueError,
                     "Path traversal detected in '%U'. Use an absolute path or a relative path "
                     "without '..' components.",
                     path);
        return nullptr;
    }

    line = line_resolve;
    NativeRealpath native;
    Ref resolved = realpath(path, native);
    if (!resolved)
        return nullptr;

    if (base_dir != Py_None) {
        line = line_base;
        Ref base = realpath(base_dir, native);
        if (!base)
            return nullptr;
        line = line_contain;
        int inside = is_inside(resolved.get(), base.get());
        if (inside < 0)
            return nullptr;
        if (!inside) {
            raise_format(PyExc_ValueError, "Path '%U' resolves outside allowed directory '%U'.",
                         path, base_dir);
            return nullptr;
        }
    }

    line = line_return;
    if (!check_str_or_none(resolved.get()))
        return nullptr;
    return resolved.release();
}

const char* const validate_file_path_locals[] = {"resolved", "base", nullptr};

}  // namespace

const FunctionSpec validate_file_path_spec = {
    .name = "validate_file_path",
    .entry_name = "norquill.utils.text.validate_file_path",
    .doc = "\n"
           "    Validate and resolve a file path, rejecting path traversal attempts.\n"
           "\n"
           "    Args:\n"
           "        path: The file path to validate.\n"
           "        base_dir: Optional base directory. When provided, the resolved path\n"
           "                  must be inside this directory.\n"
           "\n"
           "    Returns:\n"
           "        The resolved absolute path.\n"
           "\n"
           "    Raises:\n"
           "        ValueError: If the path contains traversal sequences or escapes base_dir.\n"
           "    ",
    .nparams = 2,
    .params = {{.name = "path", .interned_name = &InternedStrings::path, .check = ArgCheck::str},
               {.name = "base_dir",
                .interned_name = &InternedStrings::base_dir,
                .check = ArgCheck::str_or_none}},
    .second_default = Default::base_dir,
    .converts_second = false,
    .annotations = {"str", "Optional[str]", "str"},
    .locals = validate_file_path_locals,
    .line = def_line,
    .body = validate_file_path_body,
};

}  // namespace nq
