// Term normalisation and concept extraction: normalize_term, normalize_items
// and extract_concepts.
//
// Every body follows the documented Python steps, reading its globals at the
// moment of use. Where the global found is the very object the module body
// created (the compiled edge pattern, the genuine unicodedata functions, the
// module's own normalize_term), the step runs natively with the same result;
// anything else a caller binds goes through the generic Python protocol.
#include "binding.h"
#include "compat.h"
#include "normalise.h"

#include <utility>
#include "interned.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace nq {
namespace {

// --- objects the module body created, recognised by identity ---------------

struct Trusted {
    PyObject* pattern = nullptr;      // _EDGE_PUNCTUATION as compiled at import
    PyObject* unicodedata = nullptr;  // the genuine unicodedata module
    PyObject* normalize = nullptr;    // unicodedata.normalize (built-in)
    PyObject* category = nullptr;     // unicodedata.category (built-in)
    PyObject* combining = nullptr;    // unicodedata.combining, as found at import
};
Trusted trusted;  // strong references, kept for the life of the process

// Lines carried by the traceback entries of each statement.
enum : int {
    line_normalize_strip = 160,
    line_normalize_edge = 163,
    line_normalize_accents = 166,
    line_normalize_genexpr = 166,
    line_normalize_irregular = 170,
    line_normalize_rules = 173,
    line_items_loop = 196,
    line_items_strip = 197,
    line_items_call = 198,
    line_items_add = 200,
    line_concepts_split = 221,
    line_concepts_call = 225,
    line_concepts_length = 226,
    line_concepts_stop = 227,
    line_concepts_append = 228,
};

constexpr const char* genexpr_entry = "genexpr";

// --- character classes -------------------------------------------------------

// \w of a str pattern: the underscore and whatever str.isalnum() accepts.
inline bool is_word(Py_UCS4 ch) noexcept { return ch == '_' || Py_UNICODE_ISALNUM(ch); }

struct Span {
    Py_ssize_t begin, end;
};

// What str.strip() keeps.
Span strip_span(int kind, const void* data, Py_ssize_t begin, Py_ssize_t end) noexcept
{
    while (begin < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, begin)))
        ++begin;
    while (end > begin && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1)))
        --end;
    return {begin, end};
}

// What _EDGE_PUNCTUATION.sub("", text) keeps: from the first word character
// to the last one, or nothing when there is none.
Span edge_span(int kind, const void* data, Py_ssize_t begin, Py_ssize_t end) noexcept
{
    while (begin < end && !is_word(PyUnicode_READ(kind, data, begin)))
        ++begin;
    while (end > begin && !is_word(PyUnicode_READ(kind, data, end - 1)))
        --end;
    return {begin, end};
}

// Lower-cases the ASCII characters data[span] into a new str.
Ref ascii_lower(PyObject* text, Span span) noexcept
{
    const Py_UCS1* data = PyUnicode_1BYTE_DATA(text);
    Py_ssize_t length = span.end - span.begin;
    bool changes = length != PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = span.begin; i < span.end && !changes; ++i)
        changes = data[i] >= 'A' && data[i] <= 'Z';
    if (!changes)
        return borrow(text);
    if (length == 0)
        return borrow(str.empty);
    Ref result = steal(PyUnicode_New(length, 127));
    if (!result)
        return {};
    Py_UCS1* out = PyUnicode_1BYTE_DATA(result.get());
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS1 ch = data[span.begin + i];
        out[i] = (ch >= 'A' && ch <= 'Z') ? static_cast<Py_UCS1>(ch + ('a' - 'A')) : ch;
    }
    return result;
}

// str.lower() of an exact str.
Ref lower(PyObject* text) noexcept
{
    if (PyUnicode_IS_ASCII(text))
        return ascii_lower(text, {0, PyUnicode_GET_LENGTH(text)});
    return steal(PyObject_CallMethodNoArgs(text, str.lower));
}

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
    Ref lowered = steal(PyObject_CallMethodNoArgs(stripped.get(), str.lower));
    if (!lowered || !native_edges)
        return lowered;
    // Lower-casing may add non-word characters at the edges ('İ' gains a
    // combining dot), so edges are found on the lower-cased text.
    PyObject* text = lowered.get();
    Span edges = edge_span(PyUnicode_KIND(text), PyUnicode_DATA(text), 0,
                           PyUnicode_GET_LENGTH(text));
    return steal(PyUnicode_Substring(text, edges.begin, edges.end));
}

// _EDGE_PUNCTUATION.sub("", term) through whatever object is bound.
Ref generic_edge_strip(PyObject* pattern, PyObject* term) noexcept
{
    Ref sub = getattr(pattern, str.sub);
    if (!sub)
        return {};
    Ref result = call(sub.get(), str.empty, term);
    if (!result || !check_str_or_none(result.get()))
        return {};
    return result;
}

// --- step 3: accent removal ----------------------------------------------------

// Whether a code point is a nonspacing mark, as the genuine
// unicodedata.category says: asked once per code point, then remembered in
// blocks of 256 (0 unknown, 1 keep, 2 drop). The answers cannot change:
// they come from the built-in function of the interpreter's own tables.
uint8_t* mark_blocks[0x110000 >> 8];

int ask_is_mark(Py_UCS4 ch) noexcept
{
    Ref character = steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
    if (!character)
        return -1;
    Ref category = call(trusted.category, character.get());
    if (!category)
        return -1;
    return PyUnicode_Compare(category.get(), str.mn) == 0;
}

// 1 drop, 0 keep, -1 error.
int is_mark(Py_UCS4 ch) noexcept
{
    if (ch < 0x80)
        return 0;
    uint8_t*& block = mark_blocks[ch >> 8];
    if (block == nullptr) {
        block = static_cast<uint8_t*>(PyMem_RawCalloc(256, 1));
        if (block == nullptr)
            return ask_is_mark(ch);
    }
    uint8_t& known = block[ch & 0xff];
    if (known == 0) {
        int mark = ask_is_mark(ch);
        if (mark < 0)
            return -1;
        known = mark ? 2 : 1;
    }
    return known == 2;
}

// --- per-character tables ----------------------------------------------------
//
// Lower-casing, NFD and the removal of nonspacing marks act character by
// character, with two exceptions: str.lower() treats U+03A3 GREEK CAPITAL
// LETTER SIGMA by its context, and NFD puts runs of combining characters
// (canonical combining class > 0) in canonical order. So for each code point
// the tables remember what str.lower() makes of it alone, and what NFD makes
// of it once its nonspacing marks are dropped; a code point whose
// decomposition keeps a combining character that is not a nonspacing mark is
// marked "not simple", and a term holding one (or a U+03A3) takes the
// whole-string path. Everything else comes out the same: the combining
// characters that reordering would move are exactly the ones dropped.
// The entries are asked once from str.lower and the genuine unicodedata
// functions and cannot change.

constexpr uint8_t entry_unknown = 0;
constexpr uint8_t entry_unusable = 0xff;

struct CharEntry {
    uint8_t state;   // unknown, usable (1 + length), or unusable
    Py_UCS4 chars[7];
};

struct CharTable {
    CharEntry* blocks[0x110000 >> 8];

    // The entry of `ch`, or nullptr when no memory was to be had.
    CharEntry* entry(Py_UCS4 ch) noexcept
    {
        CharEntry*& block = blocks[ch >> 8];
        if (block == nullptr)
            block = static_cast<CharEntry*>(PyMem_RawCalloc(256, sizeof(CharEntry)));
        return block == nullptr ? nullptr : &block[ch & 0xff];
    }
};

CharTable lower_table;  // str.lower() of the code point alone
CharTable fold_table;   // NFD of the code point, nonspacing marks dropped

// Stores `text` (an exact str) as the entry's characters if it fits.
void store(CharEntry& entry, PyObject* text) noexcept
{
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length >= static_cast<Py_ssize_t>(sizeof entry.chars / sizeof entry.chars[0])) {
        entry.state = entry_unusable;
        return;
    }
    for (Py_ssize_t i = 0; i < length; ++i)
        entry.chars[i] = PyUnicode_READ_CHAR(text, i);
    entry.state = static_cast<uint8_t>(1 + length);
}

// The entry for `ch` in `table`, filled by `fill` when unknown; nullptr when
// it could not be filled (the caller then takes the whole-string path).
template <typename Fill>
const CharEntry* lookup(CharTable& table, Py_UCS4 ch, Fill fill) noexcept
{
    CharEntry* entry = table.entry(ch);
    if (entry == nullptr)
        return nullptr;
    if (entry->state == entry_unknown) {
        compat::SavedError none;  // a failed fill only means "not cached"
        if (fill(ch, *entry) < 0)
            return nullptr;
    }
    return entry->state == entry_unusable ? nullptr : entry;
}

int fill_lower(Py_UCS4 ch, CharEntry& entry) noexcept
{
    if (ch == 0x3a3) {  // its lower case depends on the letters around it
        entry.state = entry_unusable;
        return 0;
    }
    Ref character = steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
    Ref lowered = character ? steal(PyObject_CallMethodNoArgs(character.get(), str.lower)) : Ref();
    if (!lowered)
        return -1;
    store(entry, lowered.get());
    return 0;
}

int fill_fold(Py_UCS4 ch, CharEntry& entry) noexcept
{
    Ref character = steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
    Ref decomposed = character ? call(trusted.normalize, str.nfd, character.get()) : Ref();
    Ref kept = decomposed ? steal(PyList_New(0)) : Ref();
    if (!kept)
        return -1;
    Py_ssize_t length = PyUnicode_GET_LENGTH(decomposed.get());
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 part = PyUnicode_READ_CHAR(decomposed.get(), i);
        int mark = is_mark(part);
        if (mark < 0)
            return -1;
        if (mark)
            continue;
        Ref single = steal(PyUnicode_FromOrdinal(static_cast<int>(part)));
        Ref combining = single ? call(trusted.combining, single.get()) : Ref();
        if (!combining)
            return -1;
        long combining_class = PyLong_AsLong(combining.get());
        if (combining_class == -1 && PyErr_Occurred())
            return -1;
        if (combining_class != 0) {
            entry.state = entry_unusable;
            return 0;
        }
        if (PyList_Append(kept.get(), single.get()) < 0)
            return -1;
    }
    Ref folded = steal(PyUnicode_Join(str.empty, kept.get()));
    if (!folded)
        return -1;
    store(entry, folded.get());
    return 0;
}

// A growable buffer of code points, on the stack while short.
class CodePoints {
public:
    CodePoints() noexcept = default;
    CodePoints(const CodePoints&) = delete;
    CodePoints& operator=(const CodePoints&) = delete;
    ~CodePoints()
    {
        if (data_ != inline_)
            PyMem_Free(data_);
    }

    bool push(const Py_UCS4* chars, Py_ssize_t count) noexcept
    {
        if (size_ + count > capacity_ && !grow(size_ + count))
            return false;
        for (Py_ssize_t i = 0; i < count; ++i)
            data_[size_++] = chars[i];
        return true;
    }
    bool push(Py_UCS4 ch) noexcept { return push(&ch, 1); }

    Py_UCS4 operator[](Py_ssize_t i) const noexcept { return data_[i]; }
    Py_ssize_t size() const noexcept { return size_; }

    Ref make_str(Py_ssize_t begin, Py_ssize_t end) const noexcept
    {
        return steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, data_ + begin, end - begin));
    }

private:
    bool grow(Py_ssize_t needed) noexcept
    {
        Py_ssize_t capacity = capacity_ * 2 > needed ? capacity_ * 2 : needed;
        void* grown = data_ == inline_ ? PyMem_Malloc(sizeof(Py_UCS4) * capacity)
                                       : PyMem_Realloc(data_, sizeof(Py_UCS4) * capacity);
        if (grown == nullptr)
            return false;
        if (data_ == inline_)
            for (Py_ssize_t i = 0; i < size_; ++i)
                static_cast<Py_UCS4*>(grown)[i] = inline_[i];
        data_ = static_cast<Py_UCS4*>(grown);
        capacity_ = capacity;
        return true;
    }

    Py_UCS4 inline_[128];
    Py_UCS4* data_ = inline_;
    Py_ssize_t size_ = 0;
    Py_ssize_t capacity_ = 128;
};

// Steps 1 to 3 on a non-ASCII exact str, character by character through the
// tables. An empty Ref with no exception set means "take the whole-string
// path"; with an exception set, the step failed.
Ref fold_by_table(PyObject* term) noexcept
{
    if (trusted.combining == nullptr)
        return {};
    int kind = PyUnicode_KIND(term);
    const void* data = PyUnicode_DATA(term);
    Span span = strip_span(kind, data, 0, PyUnicode_GET_LENGTH(term));

    CodePoints lowered;
    for (Py_ssize_t i = span.begin; i < span.end; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        bool ok;
        if (ch < 0x80) {
            ok = lowered.push(ch >= 'A' && ch <= 'Z' ? ch + ('a' - 'A') : ch);
        } else {
            const CharEntry* entry = lookup(lower_table, ch, fill_lower);
            if (entry == nullptr)
                return {};
            ok = lowered.push(entry->chars, entry->state - 1);
        }
        if (!ok)
            return steal(PyErr_NoMemory());
    }

    Py_ssize_t begin = 0, end = lowered.size();
    while (begin < end && !is_word(lowered[begin]))
        ++begin;
    while (end > begin && !is_word(lowered[end - 1]))
        --end;

    CodePoints folded;
    for (Py_ssize_t i = begin; i < end; ++i) {
        Py_UCS4 ch = lowered[i];
        bool ok;
        if (ch < 0x80) {
            ok = folded.push(ch);
        } else {
            const CharEntry* entry = lookup(fold_table, ch, fill_fold);
            if (entry == nullptr)
                return {};
            ok = folded.push(entry->chars, entry->state - 1);
        }
        if (!ok)
            return steal(PyErr_NoMemory());
    }
    return folded.make_str(0, folded.size());
}

// The genuine unicodedata module is bound and its two functions are the
// genuine ones: nothing a caller supplied can run during step 3. The answer
// is remembered against the version of the module's dict.
uint64_t trusted_unicodedata_version = 0;

bool unicodedata_is_trusted(PyObject* module) noexcept
{
    // The plain steps read the global once for the decomposition and once
    // for every character; the fast path reads it once, which only counts
    // when a read cannot run anybody's code.
    if (module != trusted.unicodedata || !Py_IS_TYPE(module, &PyModule_Type) ||
        !global_read_is_silent(Global::unicodedata))
        return false;
    PyObject* dict = PyModule_GetDict(module);
    uint64_t version = compat::dict_version(dict);
    if (version != 0 && version == trusted_unicodedata_version)
        return true;
    bool genuine = PyDict_GetItemWithError(dict, str.normalize) == trusted.normalize &&
                   PyDict_GetItemWithError(dict, str.category) == trusted.category;
    if (genuine)
        trusted_unicodedata_version = version;
    return genuine;
}

// Drops the nonspacing marks of an exact str (the decomposed term).
Ref drop_marks(PyObject* text) noexcept
{
    if (PyUnicode_IS_ASCII(text))
        return borrow(text);
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);

    Py_UCS4 small[256];
    Py_UCS4* kept = small;
    if (length > 256) {
        kept = static_cast<Py_UCS4*>(PyMem_Malloc(sizeof(Py_UCS4) * length));
        if (kept == nullptr)
            return steal(PyErr_NoMemory());
    }
    Py_ssize_t count = 0;
    Ref result;
    bool failed = false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        int mark = is_mark(ch);
        if (mark < 0) {
            failed = true;
            break;
        }
        if (!mark)
            kept[count++] = ch;
    }
    if (failed)
        add_traceback(genexpr_entry, line_normalize_genexpr);
    else if (count == length)
        result = borrow(text);
    else
        result = steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept, count));
    if (kept != small)
        PyMem_Free(kept);
    return result;
}

// "".join(c for c in unicodedata.normalize("NFD", term)
//         if unicodedata.category(c) != "Mn"), step by step.
Ref generic_remove_accents(PyObject* unicodedata, PyObject* term) noexcept
{
    Ref normalize = getattr(unicodedata, str.normalize);
    if (!normalize)
        return {};
    Ref decomposed = call(normalize.get(), str.nfd, term);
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
                add_traceback(genexpr_entry, line_normalize_genexpr);
                return {};
            }
            break;
        }
        Ref module = load_global(Global::unicodedata);
        Ref category = module ? getattr(module.get(), str.category) : Ref();
        Ref value = category ? call(category.get(), character.get()) : Ref();
        Ref differs = value ? steal(PyObject_RichCompare(value.get(), str.mn, Py_NE)) : Ref();
        int keep = differs ? PyObject_IsTrue(differs.get()) : -1;
        if (keep < 0) {
            add_traceback(genexpr_entry, line_normalize_genexpr);
            return {};
        }
        if (keep && PyList_Append(kept.get(), character.get()) < 0)
            return {};
    }
    return steal(PyUnicode_Join(str.empty, kept.get()));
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
        Ref decomposed = call(trusted.normalize, str.nfd, term);
        if (!decomposed)
            return {};
        return drop_marks(decomposed.get());
    }
    if (PyErr_Occurred())
        return {};
    return generic_remove_accents(module.get(), term);
}

// --- step 5: regular plurals -------------------------------------------------

Ref plural_rules(PyObject* term) noexcept
{
    Py_ssize_t n = PyUnicode_GET_LENGTH(term);
    int kind = PyUnicode_KIND(term);
    const void* data = PyUnicode_DATA(term);
    auto at_end = [&](Py_ssize_t back) { return PyUnicode_READ(kind, data, n - back); };
    if (n < 2 || at_end(1) != 's')
        return borrow(term);
    Py_ssize_t cut;
    const char* suffix;
    Py_UCS4 before = at_end(2);
    if (before == 'e' && n >= 3 && at_end(3) == 'o') {
        cut = 3;
        suffix = "ao";
    } else if (before == 'a' || before == 'o') {
        cut = 1;
        suffix = "";
    } else if (before == 'n') {
        cut = 2;
        suffix = "m";
    } else {
        return borrow(term);
    }
    if (PyUnicode_IS_ASCII(term)) {
        Py_ssize_t keep = n - cut, extra = static_cast<Py_ssize_t>(std::strlen(suffix));
        Ref result = steal(PyUnicode_New(keep + extra, 127));
        if (!result)
            return {};
        Py_UCS1* out = PyUnicode_1BYTE_DATA(result.get());
        std::memcpy(out, PyUnicode_1BYTE_DATA(term), keep);
        std::memcpy(out + keep, suffix, extra);
        return result;
    }
    Ref head = steal(PyUnicode_Substring(term, 0, n - cut));
    if (!head || *suffix == '\0')
        return head;
    Ref tail = steal(PyUnicode_FromString(suffix));
    if (!tail)
        return {};
    return steal(PyUnicode_Concat(head.get(), tail.get()));
}

// --- normalize_term ---------------------------------------------------------------

// Steps 1 to 3 through the generic path (the edge strip native when the
// pattern bound is the module's own).
Ref trim_lower_strip_fold(PyObject* arg, PyObject* pattern, bool native_edges, Ref module,
                          int& line) noexcept
{
    line = line_normalize_strip;
    Ref term = trim_and_lower(arg, native_edges);
    if (!term)
        return {};
    if (!native_edges) {
        line = line_normalize_edge;
        term = generic_edge_strip(pattern, term.get());
        if (!term)
            return {};
    }
    line = line_normalize_accents;
    return remove_accents(term.get(), std::move(module));
}

PyObject* normalize_term_body(PyObject* const* args, int& line) noexcept
{
    PyObject* arg = args[0];
    if (compat::ready(arg) < 0)
        return nullptr;
    // Steps 1 to 3. The globals are read before the work of step 1 is done:
    // step 1 on an exact str has no effect anybody could see, so the order
    // cannot be told apart.
    line = line_normalize_edge;
    Ref pattern = load_global(Global::edge_punctuation);
    if (!pattern)
        return nullptr;
    bool native_edges = pattern.get() == trusted.pattern;
    Ref term;
    // Read here, the global serves step 3 as well: with the module's own
    // pattern nothing runs in between.
    Ref module;
    if (native_edges && !PyUnicode_IS_ASCII(arg)) {
        line = line_normalize_accents;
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
    line = line_normalize_irregular;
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
    line = line_normalize_rules;
    return plural_rules(term.get()).release();
}

// --- normalize_items -------------------------------------------------------------

// Calls the module global normalize_term on one text: straight into the body
// when it is the module's own function (its argument check passes exactly
// when `word` is an exact str), through the call protocol otherwise.
Ref call_normalize_term(PyObject* word) noexcept
{
    Ref function = load_global(Global::normalize_term);
    if (!function)
        return {};
    if (PyUnicode_CheckExact(word) && is_function(function.get(), normalize_term_spec))
        return steal(run_body(normalize_term_spec, &word));
    return steal(PyObject_Vectorcall(function.get(), &word, 1, nullptr));
}

// isinstance(item, str) and item.strip(): 1 usable, 0 skip, -1 error.
int is_usable_text(PyObject* item, int& line) noexcept
{
    line = line_items_strip;
    if (PyUnicode_CheckExact(item)) {
        if (compat::ready(item) < 0)
            return -1;
        Span span = strip_span(PyUnicode_KIND(item), PyUnicode_DATA(item), 0,
                               PyUnicode_GET_LENGTH(item));
        return span.end > span.begin;
    }
    int is_text = PyObject_IsInstance(item, reinterpret_cast<PyObject*>(&PyUnicode_Type));
    if (is_text <= 0)
        return is_text;
    Ref stripped = steal(PyObject_CallMethodNoArgs(item, str.strip));
    return stripped ? PyObject_IsTrue(stripped.get()) : -1;
}

PyObject* normalize_items_body(PyObject* const* args, int& line) noexcept
{
    PyObject* items = args[0];
    line = line_items_loop;
    Ref result = steal(PySet_New(nullptr));
    if (!result)
        return nullptr;
    // A Python for loop over the list: its length is read before every step.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
        Ref item = borrow(PyList_GET_ITEM(items, i));
        int usable = is_usable_text(item.get(), line);
        if (usable < 0)
            return nullptr;
        if (!usable)
            continue;
        line = line_items_call;
        Ref key = call_normalize_term(item.get());
        if (!key)
            return nullptr;
        line = line_items_add;
        int nonempty = PyObject_IsTrue(key.get());
        if (nonempty < 0 || (nonempty && PySet_Add(result.get(), key.get()) < 0))
            return nullptr;
    }
    return result.release();
}

// --- extract_concepts ------------------------------------------------------------

PyObject* extract_concepts_body(PyObject* const* args, int& line) noexcept
{
    PyObject* query = args[0];
    int overflow = 0;
    long long min_length = PyLong_AsLongLongAndOverflow(args[1], &overflow);
    if (min_length == -1 && PyErr_Occurred())
        return nullptr;

    line = line_concepts_split;
    if (compat::ready(query) < 0)
        return nullptr;
    Ref lowered = lower(query);
    if (!lowered)
        return nullptr;
    Ref words = steal(PyUnicode_Split(lowered.get(), nullptr, -1));
    Ref result = steal(PyList_New(0));
    if (!words || !result)
        return nullptr;

    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(words.get()); ++i) {
        line = line_concepts_call;
        Ref word = call_normalize_term(PyList_GET_ITEM(words.get(), i));
        if (!word)
            return nullptr;
        // len(word) > min_length, with min_length any int.
        line = line_concepts_length;
        Py_ssize_t length = PyObject_Size(word.get());
        if (length < 0)
            return nullptr;
        bool long_enough = overflow == 0 ? length > min_length : overflow < 0;
        if (!long_enough)
            continue;
        line = line_concepts_stop;
        Ref stop_words = load_global(Global::stop_words);
        if (!stop_words)
            return nullptr;
        int stop = PySequence_Contains(stop_words.get(), word.get());
        if (stop < 0)
            return nullptr;
        line = line_concepts_append;
        if (!stop && PyList_Append(result.get(), word.get()) < 0)
            return nullptr;
    }
    return result.release();
}

const char* const normalize_term_locals[] = {nullptr};
const char* const normalize_items_locals[] = {"result", "item", "normalized", nullptr};
const char* const extract_concepts_locals[] = {"words", "concepts", "word", "normalized",
                                               nullptr};

}  // namespace

// --- hooks for the module body ------------------------------------------------------

void normalise_trust_pattern(PyObject* pattern) noexcept
{
    compat::SavedError keep;  // the checks never disturb the import
    Py_CLEAR(trusted.pattern);
    PyTypeObject* type = Py_TYPE(pattern);
    // re.Pattern cannot be subclassed or changed; its pattern text and flags
    // fix what sub() does.
    if (std::strcmp(type->tp_name, "re.Pattern") != 0 ||
        !PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE))
        return;
    Ref text = getattr(pattern, str.pattern);
    Ref flags = getattr(pattern, str.flags);
    if (!text || !flags || !PyUnicode_CheckExact(text.get()) || !PyLong_CheckExact(flags.get()))
        return;
    constexpr long unicode_flag = 32;  // re.UNICODE, the default of str patterns
    if (PyUnicode_Compare(text.get(), str.edge_pattern) != 0 ||
        PyLong_AsLong(flags.get()) != unicode_flag)
        return;
    trusted.pattern = Py_NewRef(pattern);
}

void normalise_trust_unicodedata() noexcept
{
    compat::SavedError keep;
    Py_CLEAR(trusted.unicodedata);
    Py_CLEAR(trusted.normalize);
    Py_CLEAR(trusted.category);
    Py_CLEAR(trusted.combining);
    PyObject* module = PyDict_GetItemWithError(state.namespace_, str.unicodedata);
    if (module == nullptr || !Py_IS_TYPE(module, &PyModule_Type))
        return;
    PyModuleDef* def = PyModule_GetDef(module);
    if (def == nullptr || def->m_name == nullptr || std::strcmp(def->m_name, "unicodedata") != 0)
        return;
    PyObject* dict = PyModule_GetDict(module);
    auto genuine = [&](PyObject* name, const char* c_name) -> PyObject* {
        PyObject* f = PyDict_GetItemWithError(dict, name);
        if (f == nullptr || !PyCFunction_CheckExact(f) || PyCFunction_GET_SELF(f) != module ||
            std::strcmp(reinterpret_cast<PyCFunctionObject*>(f)->m_ml->ml_name, c_name) != 0)
            return nullptr;
        return f;
    };
    PyObject* normalize = genuine(str.normalize, "normalize");
    PyObject* category = genuine(str.category, "category");
    if (normalize == nullptr || category == nullptr)
        return;
    trusted.unicodedata = Py_NewRef(module);
    trusted_unicodedata_version = 0;
    compat::watch_dict(dict, compat::Watched::unicodedata);
    trusted.normalize = Py_NewRef(normalize);
    trusted.category = Py_NewRef(category);
    // Only the per-character tables need this one; without it they stay off.
    Ref combining_name = steal(PyUnicode_InternFromString("combining"));
    PyObject* combining = combining_name ? genuine(combining_name.get(), "combining") : nullptr;
    trusted.combining = Py_XNewRef(combining);
}

// --- function descriptions ---------------------------------------------------------

const FunctionSpec normalize_term_spec = {
    "normalize_term",
    "norquill.utils.text.normalize_term",
    "\n    Normalize a term for comparison and search.\n\n    Applies:\n    - Lowercase conversion\n    - Edge punctuation stripping (\"gateway?\" -> \"gateway\"; interior kept)\n    - Accent removal\n    - Irregular plural handling\n    - Regular plural reduction\n\n    Args:\n        term: The term to normalize.\n\n    Returns:\n        Normalized term string. May be empty for punctuation-only input —\n        callers that build match sets must skip empty results (an empty\n        term would substring-match everything).\n\n    Example:\n        >>> normalize_term(\"Automóveis\")\n        'automovel'\n        >>> normalize_term(\"Carros?\")\n        'carro'\n    ",
    1,
    {{"term", &Strings::term, ArgCheck::str}, {nullptr, nullptr, ArgCheck::str}},
    Default::none_value,
    false,
    {"str", "str", nullptr},
    normalize_term_locals,
    135,
    normalize_term_body,
};

const FunctionSpec normalize_items_spec = {
    "normalize_items",
    "norquill.utils.text.normalize_items",
    "\n    Normalize a list of items into a set of normalized strings.\n\n    Args:\n        items: List of strings to normalize.\n\n    Returns:\n        Set of normalized strings.\n    ",
    1,
    {{"items", &Strings::items, ArgCheck::list}, {nullptr, nullptr, ArgCheck::str}},
    Default::none_value,
    false,
    {"List[str]", "Set[str]", nullptr},
    normalize_items_locals,
    182,
    normalize_items_body,
};

const FunctionSpec extract_concepts_spec = {
    "extract_concepts",
    "norquill.utils.text.extract_concepts",
    "\n    Extract meaningful concepts from a query string.\n\n    Removes stop words and normalizes terms.\n\n    Args:\n        query: The query string to process.\n        min_length: Minimum character length for a concept.\n\n    Returns:\n        List of extracted concepts.\n\n    Example:\n        >>> extract_concepts(\"What did we discuss about AI projects?\")\n        ['discuss', 'ai', 'project']\n    ",
    2,
    {{"query", &Strings::query, ArgCheck::str}, {"min_length", &Strings::min_length, ArgCheck::int_}},
    Default::int_two,
    true,
    {"str", "int", "List[str]"},
    extract_concepts_locals,
    204,
    extract_concepts_body,
};

}  // namespace nq
