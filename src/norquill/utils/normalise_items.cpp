// normalize_items: the set of the non-empty keys of a list's text elements.
#include "binding.h"
#include "compat.h"
#include "globals.h"
#include "interned.h"
#include "interrupt.h"
#include "normalise.h"
#include "normalise_chars.h"
#include "traceback.h"

namespace nq {
namespace {

// The line of the def; every statement's line is counted from it.
constexpr int def_line = 182;

enum : int {
    line_loop = def_line + 14,
    line_strip = def_line + 15,
    line_call = def_line + 16,
    line_add = def_line + 18,
};

// isinstance(item, str) and item.strip(): 1 usable, 0 skip, -1 error.
int is_usable_text(PyObject* item, int& line) noexcept
{
    line = line_strip;
    if (PyUnicode_CheckExact(item)) {
        if (compat::ready(item) < 0)
            return -1;
        Span span =
            strip_span(PyUnicode_KIND(item), PyUnicode_DATA(item), 0, PyUnicode_GET_LENGTH(item));
        return span.end > span.begin;
    }
    int is_text = PyObject_IsInstance(item, reinterpret_cast<PyObject*>(&PyUnicode_Type));
    if (is_text <= 0)
        return is_text;
    Ref stripped = steal(PyObject_CallMethodNoArgs(item, interned.strip));
    return stripped ? PyObject_IsTrue(stripped.get()) : -1;
}

// The key of an exact str item whose strip span is `stripped` (not empty):
// normalize_term(item) through the global, natively while it is the
// module's own function and the read of it runs no code.
Ref key_of_text(PyObject* item, Span stripped) noexcept
{
    PyObject* function = silent_global(Global::normalize_term);
    if (function == nullptr || !is_function(function, normalize_term_spec))
        return call_normalize_term(item);
    Ref key;
    int line = normalize_term_spec.line;
    if (native_term_key(item, stripped, key, line)) {
        if (!key)
            add_traceback(normalize_term_spec.entry_name, line);
        return key;
    }
    return steal(run_body(normalize_term_spec, &item));
}

PyObject* normalize_items_body(PyObject* const* args, int& line) noexcept
{
    PyObject* items = args[0];
    line = line_loop;
    Ref result = steal(PySet_New(nullptr));
    if (!result)
        return nullptr;
    // A Python for loop over the list: its length is read before every step.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
        if (!keep_going(i))
            return nullptr;
        Ref item = borrow(PyList_GET_ITEM(items, i));
        Ref key;
        if (PyUnicode_CheckExact(item.get())) {
            // The strip of the usable test is the strip of step 1.
            line = line_strip;
            if (compat::ready(item.get()) < 0)
                return nullptr;
            Span stripped = strip_span(item.get());
            if (stripped.end == stripped.begin)
                continue;
            line = line_call;
            key = key_of_text(item.get(), stripped);
        } else {
            int usable = is_usable_text(item.get(), line);
            if (usable < 0)
                return nullptr;
            if (!usable)
                continue;
            line = line_call;
            key = call_normalize_term(item.get());
        }
        if (!key)
            return nullptr;
        line = line_add;
        int nonempty = PyUnicode_CheckExact(key.get()) ? PyUnicode_GET_LENGTH(key.get()) != 0
                                                       : PyObject_IsTrue(key.get());
        if (nonempty < 0 || (nonempty && PySet_Add(result.get(), key.get()) < 0))
            return nullptr;
    }
    return result.release();
}

// normalize_items(items) with an exact list, before binding.
bool normalize_items_fast(PyObject* const* args, Py_ssize_t nargs, PyObject*& result,
                          int& line) noexcept
{
    if (nargs != 1 || !PyList_CheckExact(args[0]))
        return false;
    result = run_guarded(normalize_items_spec, args, line);
    return true;
}

const char* const locals[] = {"result", "item", "normalized", nullptr};

}  // namespace

const FunctionSpec normalize_items_spec = {
    .name = "normalize_items",
    .entry_name = "norquill.utils.text.normalize_items",
    .doc = "\n"
           "    Normalize a list of items into a set of normalized strings.\n"
           "\n"
           "    Args:\n"
           "        items: List of strings to normalize.\n"
           "\n"
           "    Returns:\n"
           "        Set of normalized strings.\n"
           "    ",
    .nparams = 1,
    .params = {{.name = "items",
                .interned_name = &InternedStrings::items,
                .check = ArgCheck::list}},
    .second_default = Default::no_second,
    .converts_second = false,
    .annotations = {"List[str]", "Set[str]"},
    .locals = locals,
    .line = def_line,
    .body = normalize_items_body,
    .fast = normalize_items_fast,
};

}  // namespace nq
