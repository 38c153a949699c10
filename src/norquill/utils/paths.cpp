// Path safety: validate_file_path.
//
// Refuses a path that spells out a ".." component, resolves it with the
// module global `os` (os.path.realpath, looked up at each use) and, with a
// base directory, refuses a canonical form outside the base's.
#include "binding.h"
#include "interned.h"

namespace nq {
namespace {

enum : int {
    line_paths_traversal = 60,
    line_paths_resolve = 66,
    line_paths_base = 70,
    line_paths_contain = 71,
    line_paths_return = 76,
};

// os.path.realpath(value), looking `os` up afresh.
Ref realpath(PyObject* value) noexcept
{
    Ref os = load_global(Global::os);
    Ref os_path = os ? getattr(os.get(), str.path) : Ref();
    Ref function = os_path ? getattr(os_path.get(), str.realpath) : Ref();
    return function ? call(function.get(), value) : Ref();
}

// os.sep, looking `os` up afresh.
Ref separator() noexcept
{
    Ref os = load_global(Global::os);
    return os ? getattr(os.get(), str.sep) : Ref();
}

// ".." in path.split(os.sep): 1 yes, 0 no, -1 error.
int has_parent_component(PyObject* path) noexcept
{
    Ref sep = separator();
    if (!sep)
        return -1;
    Ref parts = PyUnicode_CheckExact(sep.get())
                    ? steal(PyUnicode_Split(path, sep.get(), -1))
                    : steal(PyObject_CallMethodOneArg(path, str.split, sep.get()));
    return parts ? PySequence_Contains(parts.get(), str.dotdot) : -1;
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
    Ref starts = steal(PyObject_CallMethodOneArg(resolved, str.startswith, prefix.get()));
    return starts ? PyObject_IsTrue(starts.get()) : -1;
}

PyObject* validate_file_path_body(PyObject* const* args, int& line) noexcept
{
    PyObject* path = args[0];
    PyObject* base_dir = args[1];

    line = line_paths_traversal;
    int traversal = has_parent_component(path);
    if (traversal < 0)
        return nullptr;
    if (traversal) {
        Ref message = steal(PyUnicode_FromFormat(
            "Path traversal detected in '%U'. Use an absolute path or a relative path without "
            "'..' components.",
            path));
        if (message)
            PyErr_SetObject(PyExc_ValueError, message.get());
        return nullptr;
    }

    line = line_paths_resolve;
    Ref resolved = realpath(path);
    if (!resolved)
        return nullptr;

    if (base_dir != Py_None) {
        line = line_paths_base;
        Ref base = realpath(base_dir);
        if (!base)
            return nullptr;
        line = line_paths_contain;
        int inside = is_inside(resolved.get(), base.get());
        if (inside < 0)
            return nullptr;
        if (!inside) {
            Ref message = steal(PyUnicode_FromFormat(
                "Path '%U' resolves outside allowed directory '%U'.", path, base_dir));
            if (message)
                PyErr_SetObject(PyExc_ValueError, message.get());
            return nullptr;
        }
    }

    line = line_paths_return;
    if (!check_str_or_none(resolved.get()))
        return nullptr;
    return resolved.release();
}

const char* const validate_file_path_locals[] = {"resolved", "base", nullptr};

}  // namespace

const FunctionSpec validate_file_path_spec = {
    "validate_file_path",
    "norquill.utils.text.validate_file_path",
    "\n    Validate and resolve a file path, rejecting path traversal attempts.\n\n    Args:\n        path: The file path to validate.\n        base_dir: Optional base directory. When provided, the resolved path\n                  must be inside this directory.\n\n    Returns:\n        The resolved absolute path.\n\n    Raises:\n        ValueError: If the path contains traversal sequences or escapes base_dir.\n    ",
    2,
    {{"path", &Strings::path, ArgCheck::str}, {"base_dir", &Strings::base_dir, ArgCheck::str_or_none}},
    Default::none_value,
    false,
    {"str", "Optional[str]", "str"},
    validate_file_path_locals,
    38,
    validate_file_path_body,
};

}  // namespace nq
