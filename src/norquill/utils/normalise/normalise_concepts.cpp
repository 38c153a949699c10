// extract_concepts: the keys of a query's words, filtered by length and by
// STOP_WORDS, in query order, the query walked once (query_words.h).
#include "function/binding.h"
#include "normalise/normalise.h"
#include "normalise/query_words.h"
#include "shared/compat.h"
#include "shared/globals.h"
#include "shared/interned.h"
#include "shared/interrupt.h"
#include "shared/state.h"
#include "shared/traceback.h"

namespace nq {
namespace {

// The line of the def; every statement's line is counted from it.
constexpr int def_line = 204;

enum : int {
    line_split = def_line + 17,
    line_call = def_line + 21,
    line_length = def_line + 22,
    line_stop = def_line + 23,
    line_append = def_line + 24,
};

PyObject* extract_concepts_body(PyObject* const* args, int& line) noexcept
{
    PyObject* query = args[0];
    int overflow = 0;
    long long min_length = PyLong_AsLongLongAndOverflow(args[1], &overflow);
    if (min_length == -1 && PyErr_Occurred())
        return nullptr;

    line = line_split;
    if (compat::ready(query) < 0)
        return nullptr;
    Ref result = steal(PyList_New(0));
    if (!result)
        return nullptr;

    // The words come one at a time, each with its key when the steps of the
    // module's own normalize_term could run here, otherwise as the str that
    // goes to whatever normalize_term is bound.
    QueryWords words(query);
    for (;;) {
        line = line_call;
        QueryWords::Next next = words.next();
        if (next == QueryWords::Next::error) {
            if (words.failed_lowering())
                line = line_split;
            return nullptr;
        }
        if (next == QueryWords::Next::done)
            break;

        Ref word;
        Py_ssize_t length;
        if (next == QueryWords::Next::word) {
            word = call_normalize_term(words.word());
            if (!word)
                return nullptr;
            line = line_length;
            length = PyObject_Size(word.get());
            if (length < 0)
                return nullptr;
        } else {
            length = words.key_length();
        }
        // len(word) > min_length, with min_length any int.
        bool long_enough = overflow == 0 ? length > min_length : overflow < 0;
        if (!long_enough)
            continue;
        if (!word) {
            // The key is made only now that it passed the length test, as
            // normalize_term would have returned it.
            word = words.make_key();
            if (!word) {
                add_traceback(normalize_term_spec.entry_name, normalize_term_spec.line);
                return nullptr;
            }
            // A long key takes as long to make as its word took to walk,
            // with no pending signal looked for: the handlers run now, as the
            // plain loop runs them right after normalize_term returns.
            if (length >= interrupt_stride && PyErr_CheckSignals() < 0)
                return nullptr;
        }
        line = line_stop;
        Ref stop_words = load_global(Global::stop_words);
        if (!stop_words)
            return nullptr;
        int stop = PySequence_Contains(stop_words.get(), word.get());
        if (stop < 0)
            return nullptr;
        line = line_append;
        if (!stop && PyList_Append(result.get(), word.get()) < 0)
            return nullptr;
    }
    return result.release();
}

const char* const locals[] = {"words", "concepts", "word", "normalized", nullptr};

}  // namespace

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
