// extract_concepts: the keys of a query's words, filtered by length and by
// STOP_WORDS, in query order.
#include "binding.h"
#include "compat.h"
#include "globals.h"
#include "interned.h"
#include "normalise.h"
#include "normalise_chars.h"

namespace nq {
namespace {

// The line of the def; every statement's line is counted from it.
constexpr int def_line = 204;

// Offsets from the def, so line_split is 204 + 17 = 221. They must keep matching the Python
// source's statements.
enum : int {
    line_split = def_line + 17,
    line_call = def_line + 21,
    line_length = def_line + 22,
    line_stop = def_line + 23,
    line_append = def_line + 24,
};

// Sets `line` before each statement's work, so that when nullptr is returned it names the
// statement that failed.
PyObject* extract_concepts_body(PyObject* const* args, int& line) noexcept
{
    PyObject* query = args[0];
    int overflow = 0;
    // An int beyond long long raises nothing: it gives -1 with `overflow` set to its sign. The
    // error check below therefore catches only real failures, not a genuine -1.
    long long min_length = PyLong_AsLongLongAndOverflow(args[1], &overflow);
    if (min_length == -1 && PyErr_Occurred())
        return nullptr;

    line = line_split;
    // lower() reads the str's ASCII flag directly, which needs a ready string.
    if (compat::ready(query) < 0)
        return nullptr;
    Ref lowered = lower(query);
    if (!lowered)
        return nullptr;
    // A null separator splits on runs of whitespace and yields no empty words, so a blank query
    // returns an empty list.
    Ref words = steal(PyUnicode_Split(lowered.get(), nullptr, -1));
    Ref result = steal(PyList_New(0));
    if (!words || !result)
        return nullptr;

    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(words.get()); ++i) {
        line = line_call;
        Ref word = call_normalize_term(PyList_GET_ITEM(words.get(), i));
        if (!word)
            return nullptr;
        // len(word) > min_length, with min_length any int.
        line = line_length;
        Py_ssize_t length = PyObject_Size(word.get());
        if (length < 0)
            return nullptr;
        // Strictly greater: with min_length 2 a key of length 2 is dropped. For 10**30 `overflow`
        // is 1 and no key passes; for -10**30 it is -1 and every key does, even an empty one.
        bool long_enough = overflow == 0 ? length > min_length : overflow < 0;
        if (!long_enough)
            continue;
        line = line_stop;
        // Read again for each key that passed the length test, so a query with no such key never
        // needs the global.
        Ref stop_words = load_global(Global::stop_words);
        if (!stop_words)
            return nullptr;
        // Membership is tested on the normalised key, not on the word as typed.
        int stop = PySequence_Contains(stop_words.get(), word.get());
        if (stop < 0)
            return nullptr;
        line = line_append;
        // Repeated keys are all kept.
        if (!stop && PyList_Append(result.get(), word.get()) < 0)
            return nullptr;
    }
    return result.release();
}

// The array carries no count; nullptr ends it.
const char* const locals[] = {"words", "concepts", "word", "normalized", nullptr};

}  // namespace

// The order of `params` must match args[0] and args[1] in the body.
const FunctionSpec extract_concepts_spec = {
    .name = "extract_concepts",
    .entry_name = "norquill.utils.text.extract_concepts",
    .doc = "\n"
           "    Extract meaningful concepts from a query string.\n"
           "\n"
           "    Removes stop words and normalizes terms.\n"
           "\n"
           "    Args:\n"
           "        query: The query string to process.\n"
           "        min_length: Minimum character length for a concept.\n"
           "\n"
           "    Returns:\n"
           "        List of extracted concepts.\n"
           "\n"
           "    Example:\n"
           "        >>> extract_concepts(\"What did we discuss about AI projects?\")\n"
           "        ['discuss', 'ai', 'project']\n"
           "    ",
    .nparams = 2,
    .params = {{.name = "query", .interned_name = &InternedStrings::query, .check = ArgCheck::str},
               {.name = "min_length",
                .interned_name = &InternedStrings::min_length,
                .check = ArgCheck::int_}},
    .second_default = Default::min_length,
    .converts_second = true,
    .annotations = {"str", "int", "List[str]"},
    .locals = locals,
    .line = def_line,
    .body = extract_concepts_body,
};

}  // namespace nq
