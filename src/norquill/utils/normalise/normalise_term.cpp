// normalize_term: one word or term into its matching key.
//
// Each step follows the documented Python statement, reading its globals at
// the moment of use. Where the global found is the very object the module
// body created (the compiled edge pattern, the genuine unicodedata
// functions), the step runs natively with the same result; anything else a
// caller binds goes through the generic Python protocol.
#include "function/binding.h"
#include "normalise/normalise.h"
#include "normalise/normalise_chars.h"
#include "normalise/plurals.h"
#include "normalise/term_keys.h"
#include "normalise/trusted.h"
#include "shared/compat.h"
#include "shared/errors.h"
#include "shared/globals.h"
#include "shared/interned.h"
#include "shared/state.h"
#include "shared/thread_caches.h"
#include "shared/traceback.h"

#include <cstring>
#include <utility>

namespace nq {
namespace {

using namespace term_lines;

constexpr const char* genexpr_entry = "genexpr";

// --- step 1 and 2: trim, lower-case, strip edge punctuation ------------------

// term.strip().lower(), then the edge strip when `native_edges` (the pattern
// bound is the module's own), all on an exact str.
Ref trim_and_lower(PyObject* term, bool native_edges) noexcept
{
    if (compat::ready(term) < 0)
        return {};
    int kind = PyUnicode_KIND(term);
    const void* data = PyUnicode_DATA(term);
    Span span = strip_span(kind, data, 0, PyUnicode_GET_LENGTH(term));
    if (PyUnicode_IS_ASCII(term)) {
        // Lower-casing ASCII changes no character class: one pass does all.
        if (native_edges)
            span = edge_span(kind, data, span.begin, span.end);
        return ascii_lower(term, span);
    }
    Ref stripped = steal(PyUnicode_Substring(term, span.begin, span.end));
    if (!stripped)
        return {};
    Ref lowered = steal(PyObject_CallMethodNoArgs(stripped.get(), interned.lower));
    if (!lowered || !native_edges)
        return lowered;
    // Lower-casing may add non-word characters at the edges ('İ' gains a
    // combining dot), so edges are found on the lower-cased text.
    PyObject* text = lowered.get();
    Span edges =
        edge_span(PyUnicode_KIND(text), PyUnicode_DATA(text), 0, PyUnicode_GET_LENGTH(text));
    return steal(PyUnicode_Substring(text, edges.begin, edges.end));
}

// _EDGE_PUNCTUATION.sub("", term) through whatever object is bound.
Ref generic_edge_strip(PyObject* pattern, PyObject* term) noexcept
{
    Ref sub = getattr(pattern, interned.sub);
    if (!sub)
        return {};
    Ref result = call(sub.get(), interned.empty, term);
    if (!result || !check_str_or_none(result.get()))
        return {};
    return result;
}

// Drops the nonspacing marks of an exact str (the decomposed term), in one
// pass into a str as wide as the text, which is then cut to what was kept
// (or narrowed, when the widest kept character needs less).
Ref drop_marks(PyObject* text) noexcept
{
    if (PyUnicode_IS_ASCII(text))
        return borrow(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    PyObject* kept = PyUnicode_New(length, PyUnicode_MAX_CHAR_VALUE(text));
    if (kept == nullptr)
        return {};
    Ref result = steal(kept);
    void* out = PyUnicode_DATA(kept);
    Py_ssize_t count = 0;
    Py_UCS4 widest = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        int mark = is_mark(ch);
        if (mark < 0) {
            add_traceback(genexpr_entry, line_genexpr);
            return {};
        }
        if (!mark) {
            PyUnicode_WRITE(kind, out, count++, ch);
            widest = ch > widest ? ch : widest;
        }
    }
    if (count == length)
        return borrow(text);
    // The kept text needs a narrower str when its widest character does.
    const Py_UCS4 floor_of_kind = kind == PyUnicode_1BYTE_KIND   ? 0x80
                                  : kind == PyUnicode_2BYTE_KIND ? 0x100
                                                                 : 0x10000;
    if (widest < floor_of_kind)
        return steal(PyUnicode_FromKindAndData(kind, out, count));
    // Still a new str that nothing else holds: cut in place.
    // A failed resize leaves the str where it was, still ours.
    PyObject* cut = result.release();
    int resized = PyUnicode_Resize(&cut, count);
    result = steal(cut);
    if (resized < 0)
        return {};
    return shared_if_one_char(std::move(result));
}

// "".join(c for c in unicodedata.normalize("NFD", term)
//         if unicodedata.category(c) != "Mn"), step by step.
Ref generic_remove_accents(PyObject* unicodedata, PyObject* term) noexcept
{
    Ref normalize = getattr(unicodedata, interned.normalize);
    if (!normalize)
        return {};
    Ref decomposed = call(normalize.get(), interned.nfd, term);
    if (!decomposed)
        return {};
    Ref iterator = steal(PyObject_GetIter(decomposed.get()));
    Ref kept = steal(PyList_New(0));
    if (!iterator || !kept)
        return {};
    // The generator expression: its failures get an entry of their own.
    for (;;) {
        Ref character = steal(PyIter_Next(iterator.get()));
        if (!character) {
            if (PyErr_Occurred()) {
                add_traceback(genexpr_entry, line_genexpr);
                return {};
            }
            break;
        }
        Ref module = load_global(Global::unicodedata);
        Ref category = module ? getattr(module.get(), interned.category) : Ref();
        Ref value = category ? call(category.get(), character.get()) : Ref();
        Ref differs = value ? steal(PyObject_RichCompare(value.get(), interned.mn, Py_NE)) : Ref();
        int keep = differs ? PyObject_IsTrue(differs.get()) : -1;
        if (keep < 0) {
            add_traceback(genexpr_entry, line_genexpr);
            return {};
        }
        if (keep && PyList_Append(kept.get(), character.get()) < 0)
            return {};
    }
    return steal(PyUnicode_Join(interned.empty, kept.get()));
}

// Step 3 on the stripped term. `module` is the global as already read for
// this step, or null to read it now.
Ref remove_accents(PyObject* term, Ref module) noexcept
{
    if (!module)
        module = load_global(Global::unicodedata);
    if (!module)
        return {};
    if (PyUnicode_CheckExact(term) && unicodedata_is_trusted(module.get())) {
        if (PyUnicode_IS_ASCII(term))
            return borrow(term);  // NFD leaves ASCII alone and it has no marks
        Ref decomposed = call(state.trusted.normalize, interned.nfd, term);
        if (!decomposed)
            return {};
        return drop_marks(decomposed.get());
    }
    if (PyErr_Occurred())
        return {};
    return generic_remove_accents(module.get(), term);
}

// --- step 4 and 5: the irregular table and the plural rules ---------------

Ref plural_rules(PyObject* term) noexcept
{
    Py_ssize_t n = PyUnicode_GET_LENGTH(term);
    int kind = PyUnicode_KIND(term);
    const void* data = PyUnicode_DATA(term);
    PluralRule rule = plural_rule(n, [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); });
    if (rule.cut == 0)
        return borrow(term);
    if (PyUnicode_IS_ASCII(term)) {
        Py_ssize_t keep = n - rule.cut;
        Ref result = steal(PyUnicode_New(keep + rule.suffix_length, 127));
        if (!result)
            return {};
        Py_UCS1* out = PyUnicode_1BYTE_DATA(result.get());
        std::memcpy(out, PyUnicode_1BYTE_DATA(term), keep);
        std::memcpy(out + keep, rule.suffix, rule.suffix_length);
        return shared_if_one_char(std::move(result));
    }
    Ref head = steal(PyUnicode_Substring(term, 0, n - rule.cut));
    if (!head || rule.suffix_length == 0)
        return head;
    Ref tail = steal(PyUnicode_FromString(rule.suffix));
    if (!tail)
        return {};
    return steal(PyUnicode_Concat(head.get(), tail.get()));
}

// --- the native steps ---------------------------------------------------------

// Finds again what term_globals records, at namespace version `version`.
bool refresh_term_globals(uint64_t version) noexcept
{
    TermGlobals& found = thread_caches().term_globals;
    found.version = 0;
    const Held* values = silent_globals();
    if (values == nullptr)
        return false;
    PyObject* pattern = values[static_cast<int>(Global::edge_punctuation)].get();
    PyObject* module = values[static_cast<int>(Global::unicodedata)].get();
    PyObject* table = values[static_cast<int>(Global::irregular_plurals)].get();
    if (pattern == nullptr || pattern != state.trusted.pattern || module == nullptr ||
        table == nullptr)
        return false;
    // Checking unicodedata's functions looks into its dict, whose keys could
    // be anybody's: a failure there only means "not the genuine module" (the
    // body's own reads then meet it, if it is still there), and the
    // namespace must still be as it was.
    bool genuine = unicodedata_is_trusted(module);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    // Read once: another thread may store the version it checked meanwhile
    // (each one stored stands for what it was checked with).
    const uint64_t unicodedata_version = state.trusted.unicodedata_version.load();
    if (!genuine || namespace_version() != version || unicodedata_version == 0)
        return false;
    found = {.version = version,
             .unicodedata_dict = PyModule_GetDict(module),
             .unicodedata_version = unicodedata_version,
             .irregular_plurals = table,
             .held_epoch = 0};
    return true;
}

// normalize_term's globals are the module's own and silent (TermGlobals).
inline bool term_globals_hold() noexcept
{
    const TermGlobals& found = thread_caches().term_globals;
    auto unicodedata_unchanged = [&] {
        return compat::dict_version(found.unicodedata_dict, compat::Watched::unicodedata) ==
               found.unicodedata_version;
    };
    uint64_t version = namespace_version();
    if (version == 0)
        return false;
    if (version == found.version && unicodedata_unchanged())
        return true;
    // The namespace or unicodedata's dict has changed since: perhaps only an
    // attribute nobody here reads, or a patched function put back. Looking
    // again finds out, and the shortcut is back as soon as all is genuine
    // (and stays unchanged while it looked: the look may run code).
    return refresh_term_globals(version) && unicodedata_unchanged();
}

// term_globals_hold(), with IRREGULAR_PLURALS the body's unchanged dict:
// what every native step relies on. On 3.12 and later it is one comparison
// while no watched dict has changed since both last held. The epoch is
// taken before they are looked at, so a change made while they are (a look
// may run code) makes the next call look again.
inline bool term_steps_hold() noexcept
{
    TermGlobals& found = thread_caches().term_globals;
    const uint64_t epoch = compat::watched_epoch();
    if (epoch != 0 && epoch == found.held_epoch)
        return true;
    found.held_epoch = 0;
    if (!term_globals_hold() || !irregular_plurals_is_trusted(found.irregular_plurals))
        return false;
    found.held_epoch = epoch;
    return true;
}

// Whether chars[0, n) holds exactly the code points of `word`.
bool same_chars(PyObject* word, const Py_UCS4* chars, Py_ssize_t n) noexcept
{
    if (n != PyUnicode_GET_LENGTH(word))
        return false;
    int kind = PyUnicode_KIND(word);
    const void* data = PyUnicode_DATA(word);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ(kind, data, i) != chars[i])
            return false;
    return true;
}

// Whether two exact strs hold the same code points, for a key that may
// have come out as its word although some step changed a character.
bool same_text(PyObject* word, PyObject* key) noexcept
{
    Py_ssize_t n = PyUnicode_GET_LENGTH(word);
    return n == PyUnicode_GET_LENGTH(key) && PyUnicode_KIND(word) == PyUnicode_KIND(key) &&
           std::memcmp(PyUnicode_DATA(word), PyUnicode_DATA(key),
                       static_cast<size_t>(n) * PyUnicode_KIND(word)) == 0;
}

// The longest result whose code points are gathered to decide steps 4 and
// 5; every key of IRREGULAR_PLURALS is shorter.
constexpr Py_ssize_t short_fold = 32;

}  // namespace

// IRREGULAR_PLURALS[term] for a term that is one of the body's keys: the
// real lookup, on a str made for it.
// NOLINTNEXTLINE(performance-unnecessary-value-param): takes the str made for the lookup
Ref body_plural_value(PyObject* table, Ref term) noexcept
{
    if (!term)
        return {};
    Ref singular = steal(PyObject_GetItem(table, term.get()));
    if (!singular || !check_str_or_none(singular.get()))
        return {};
    return singular;
}

bool check_concept_steps() noexcept
{
    ConceptStepsHeld& held = thread_caches().concept_steps_held;
    // Taken first: a change made while the checks run moves it again.
    const uint64_t epoch = compat::watched_epoch();
    held.namespace_version = 0;
    held.watched_epoch = 0;
    PyObject* function = silent_global(Global::normalize_term);
    if (function == nullptr || !is_function(function, normalize_term_spec) || !term_steps_hold() ||
        state.trusted.combining == nullptr)
        return false;
    const TermGlobals& found = thread_caches().term_globals;
    held = {.namespace_version = found.version,
            .unicodedata_version = found.unicodedata_version,
            .irregular_plurals_version = state.trusted.irregular_plurals_version.load(),
            // Only versions that mean something are remembered as held.
            .watched_epoch = found.version != 0 ? epoch : 0};
    return true;
}

namespace {

// native_term_key() for a word beyond one byte a character (or while the
// Latin-1 tables cannot serve), through the character tables: a function
// of its own, so that its buffers do not weigh on the one-byte lanes.
[[gnu::noinline]] bool folded_term_key(PyObject* word, Span stripped, PyObject* table, Ref& key,
                                       int& line) noexcept
{
    if (stripped.end - stripped.begin <= long_fold) {
        CodePoints folded;
        int done = fold_into(word, stripped, folded);
        if (done < 0) {
            key = {};
            return true;
        }
        // Step 4 reads IRREGULAR_PLURALS afresh: filling the character
        // tables allocates, which may have run the garbage collector and a
        // finaliser.
        if (done == 0 || namespace_version() != thread_caches().term_globals.version ||
            !irregular_plurals_is_trusted(table))
            return false;
        const Py_ssize_t n = folded.size();
        auto at = [&folded](Py_ssize_t i) { return folded[i]; };
        if (is_body_plural_key(n, at)) {
            line = line_irregular;
            key = body_plural_value(table, folded.make_str(0, n));
            return true;
        }
        line = line_rules;
        PluralRule rule = plural_rule(n, at);
        if (rule.cut == 0 && same_chars(word, folded.data(), n)) {
            key = borrow(word);  // nothing changed it: no str to make, its hash already known
            return true;
        }
        folded.truncate(n - rule.cut);
        for (Py_ssize_t i = 0; i < rule.suffix_length; ++i)
            if (!folded.push(static_cast<Py_UCS4>(rule.suffix[i]))) {
                key = steal(PyErr_NoMemory());
                return true;
            }
        key = folded.make_str(0, folded.size());
        return true;
    }
    // A long term: written in one walk while it can be, else planned by a
    // walk that makes nothing, then written once.
    Ref direct;
    int done = fold_direct(word, stripped, true, direct);
    if (done < 0) {
        key = {};
        return true;
    }
    if (done > 0) {
        // Step 4 reads IRREGULAR_PLURALS afresh, as below.
        if (namespace_version() != thread_caches().term_globals.version ||
            !irregular_plurals_is_trusted(table))
            return false;
        line = line_rules;
        key = std::move(direct);
        return true;
    }
    FoldPlan plan;
    bool planned = plan_fold(word, stripped, plan);
    // Step 4 reads IRREGULAR_PLURALS afresh: filling the character tables
    // allocates, which may have run the garbage collector and a finaliser.
    if (!planned || namespace_version() != thread_caches().term_globals.version ||
        !irregular_plurals_is_trusted(table))
        return false;
    const Py_ssize_t n = plan.length;
    if (n <= short_fold) {
        // A word's result is short: its code points decide steps 4 and 5.
        Py_UCS4 chars[short_fold + 2];
        write_fold(word, plan, chars, n);
        auto at = [&chars](Py_ssize_t i) { return chars[i]; };
        if (is_body_plural_key(n, at)) {
            line = line_irregular;
            key = body_plural_value(
                table, steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars, n)));
            return true;
        }
        line = line_rules;
        PluralRule rule = plural_rule(n, at);
        if (rule.cut == 0 && same_chars(word, chars, n)) {
            key = borrow(word);  // nothing changed it: no str to make, its hash already known
            return true;
        }
        Py_ssize_t keep = n - rule.cut;
        for (Py_ssize_t i = 0; i < rule.suffix_length; ++i)
            chars[keep + i] = static_cast<unsigned char>(rule.suffix[i]);
        key = steal(
            PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars, keep + rule.suffix_length));
        return true;
    }
    // Longer than any key of the table: the last code points decide step 5,
    // and the key is written once.
    line = line_rules;
    auto at = [&plan](Py_ssize_t i) { return plan.tail[i & 3]; };
    PluralRule rule = plural_rule(n, at);
    if (rule.cut == 0 && plan.unchanged) {
        key = borrow(word);
        return true;
    }
    key = make_fold(word, plan, n - rule.cut, rule.suffix, rule.suffix_length);
    if (key && rule.cut == 0 && same_text(word, key.get()))
        key = borrow(word);
    return true;
}

}  // namespace

bool native_term_key(PyObject* word, Span stripped, Ref& key, int& line) noexcept
{
    if (!term_steps_hold())
        return false;
    PyObject* table = thread_caches().term_globals.irregular_plurals;
    if (PyUnicode_IS_ASCII(word)) {
        key = ascii_term_key(word, stripped, table, line);
        return true;
    }

    line = line_accents;
    if (PyUnicode_KIND(word) == PyUnicode_1BYTE_KIND && state.trusted.combining != nullptr) {
        bool made = latin1_tables_made();
        const NarrowTables* tables = latin1_tables();
        // Step 4 reads IRREGULAR_PLURALS afresh after making the tables
        // (once): that allocates, if no more than untracked objects.
        if (tables != nullptr) {
            if (!made && (!irregular_plurals_is_trusted(table) ||
                          namespace_version() != thread_caches().term_globals.version))
                return false;
            key = latin1_term_key(word, stripped, *tables, table, line);
            return true;
        }
    }
    return folded_term_key(word, stripped, table, key, line);
}

namespace {

// --- normalize_term ---------------------------------------------------------------

// Steps 1 to 3 through the generic path (the edge strip native when the
// pattern bound is the module's own).
Ref trim_lower_strip_fold(PyObject* arg, PyObject* pattern, bool native_edges, Ref module,
                          int& line) noexcept
{
    line = line_strip;
    Ref term = trim_and_lower(arg, native_edges);
    if (!term)
        return {};
    if (!native_edges) {
        line = line_edge;
        term = generic_edge_strip(pattern, term.get());
        if (!term)
            return {};
    }
    line = line_accents;
    return remove_accents(term.get(), std::move(module));
}

// The span native_term_key starts from: an ASCII word's key is found on the
// whole word (its edges lie inside its strip span), any other's on its
// strip span.
inline Span key_span(PyObject* term) noexcept
{
    return PyUnicode_IS_ASCII(term) ? Span{0, PyUnicode_GET_LENGTH(term)} : strip_span(term);
}

PyObject* normalize_term_body(PyObject* const* args, int& line) noexcept
{
    PyObject* arg = args[0];
    if (compat::ready(arg) < 0)
        return nullptr;
    Ref key;
    if (native_term_key(arg, key_span(arg), key, line))
        return key.release();

    // Steps 1 to 3. The globals are read before the work of step 1 is done:
    // step 1 on an exact str has no effect anybody could see, so the order
    // cannot be told apart.
    line = line_edge;
    Ref pattern = load_global(Global::edge_punctuation);
    if (!pattern)
        return nullptr;
    bool native_edges = pattern.get() == state.trusted.pattern;
    Ref term;
    // Read here, the global serves step 3 as well: with the module's own
    // pattern nothing runs in between.
    Ref module;
    if (native_edges && !PyUnicode_IS_ASCII(arg)) {
        line = line_accents;
        module = load_global(Global::unicodedata);
        if (!module)
            return nullptr;
        if (unicodedata_is_trusted(module.get()))
            term = fold_by_table(arg);
        if (!term && PyErr_Occurred())
            return nullptr;
    }
    if (!term) {
        term = trim_lower_strip_fold(arg, pattern.get(), native_edges, std::move(module), line);
        if (!term)
            return nullptr;
    }

    // Step 4: `term in IRREGULAR_PLURALS`, then `IRREGULAR_PLURALS[term]`,
    // each reading the global afresh.
    line = line_irregular;
    Ref table = load_global(Global::irregular_plurals);
    if (!table)
        return nullptr;
    int listed = PySequence_Contains(table.get(), term.get());
    if (listed < 0)
        return nullptr;
    if (listed) {
        table = load_global(Global::irregular_plurals);
        if (!table)
            return nullptr;
        Ref singular = steal(PyObject_GetItem(table.get(), term.get()));
        if (!singular || !check_str_or_none(singular.get()))
            return nullptr;
        return singular.release();
    }

    // Step 5.
    line = line_rules;
    return plural_rules(term.get()).release();
}

// The call normalize_term(word) with an exact str, before any binding.
bool normalize_term_fast(PyObject* const* args, Py_ssize_t nargs, PyObject*& result,
                         int& line) noexcept
{
    if (nargs != 1 || !PyUnicode_CheckExact(args[0]) || !compat::is_ready(args[0]))
        return false;
    Ref key;
    if (!native_term_key(args[0], key_span(args[0]), key, line))
        return false;
    result = key.release();
    return true;
}

const char* const locals[] = {nullptr};

}  // namespace

Ref call_normalize_term(PyObject* word) noexcept
{
    Ref function = load_global(Global::normalize_term);
    if (!function)
        return {};
    if (PyUnicode_CheckExact(word) && is_function(function.get(), normalize_term_spec))
        return steal(run_body(normalize_term_spec, &word));
    return steal(PyObject_Vectorcall(function.get(), &word, 1, nullptr));
}

const FunctionSpec normalize_term_spec = {
    .name = "normalize_term",
    .entry_name = "norquill.utils.text.normalize_term",
    .doc = "\n"
           "    Normalize a term for comparison and search.\n"
           "\n"
           "    Applies:\n"
           "    - Lowercase conversion\n"
           "    - Edge punctuation stripping (\"gateway?\" -> \"gateway\"; interior kept)\n"
           "    - Accent removal\n"
           "    - Irregular plural handling\n"
           "    - Regular plural reduction\n"
           "\n"
           "    Args:\n"
           "        term: The term to normalize.\n"
           "\n"
           "    Returns:\n"
           "        Normalized term string. May be empty for punctuation-only input —\n"
           "        callers that build match sets must skip empty results (an empty\n"
           "        term would substring-match everything).\n"
           "\n"
           "    Example:\n"
           "        >>> normalize_term(\"Automóveis\")\n"
           "        'automovel'\n"
           "        >>> normalize_term(\"Carros?\")\n"
           "        'carro'\n"
           "    ",
    .nparams = 1,
    .params = {{.name = "term", .interned_name = &InternedStrings::term, .check = ArgCheck::str}},
    .second_default = Default::no_second,
    .converts_second = false,
    .annotations = {"str", "str"},
    .locals = locals,
    .line = def_line,
    .body = normalize_term_body,
    .fast = normalize_term_fast,
};

}  // namespace nq
