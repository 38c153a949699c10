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
#include "shared/thread_caches.h"
#include "shared/traceback.h"

#include <cstring>
#include <optional>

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

// The most keys a copy of STOP_WORDS takes: confirming it reads a slot per
// key, which for a larger set costs more than a call saves.
constexpr Py_ssize_t most_copied_stop_words = 1024;

using StopKey = StopWordsCopy::Key;

// Whether `word` (an exact, ready str) holds the text kept for `key`, as the
// set's own comparison of two exact strs decides (length, kind, characters).
inline bool same_text(const StopWordsCopy& copy, const StopKey& key, PyObject* word) noexcept
{
    return key.length == PyUnicode_GET_LENGTH(word) && key.kind == PyUnicode_KIND(word) &&
           std::memcmp(copy.text + key.text_at, PyUnicode_DATA(word),
                       static_cast<size_t>(key.length) * key.kind) == 0;
}

// Makes room in the copy for `count` keys, `text` bytes of their text and
// an index of `slots` entries.
bool reserve(StopWordsCopy& copy, Py_ssize_t count, Py_ssize_t text, Py_ssize_t slots) noexcept
{
    if (count > copy.capacity) {
        void* keys = PyMem_RawRealloc(copy.keys, sizeof(StopKey) * count);
        if (keys == nullptr)
            return false;
        copy.keys = static_cast<StopKey*>(keys);
        copy.capacity = count;
    }
    if (text > copy.text_capacity) {
        void* grown = PyMem_RawRealloc(copy.text, static_cast<size_t>(text));
        if (grown == nullptr)
            return false;
        copy.text = static_cast<char*>(grown);
        copy.text_capacity = text;
    }
    if (slots - 1 != copy.mask) {
        void* index = PyMem_RawRealloc(copy.index, sizeof(Py_ssize_t) * slots);
        if (index == nullptr)
            return false;
        copy.index = static_cast<Py_ssize_t*>(index);
        copy.mask = slots - 1;
    }
    return true;
}

// Copies the keys of `set` (an exact set whose lock the caller holds, or an
// exact frozenset) into the copy, holding them in `keys`, a tuple of
// exactly as many items made before the lock was taken (a new object may
// start the collector, which would give up the lock meanwhile): false when
// they cannot all be copied (a key that is no exact str, another number of
// keys, too many, no memory), and then the copy is empty.
bool copy_stop_words(StopWordsCopy& copy, PyObject* set, PyObject* keys) noexcept
{
    copy.count = 0;
    copy.text_size = 0;
    copy.set = nullptr;
    copy.held.clear();
    const Py_ssize_t used = PySet_GET_SIZE(set);
    if (used > most_copied_stop_words || keys == nullptr || PyTuple_GET_SIZE(keys) != used)
        return false;
    const Py_ssize_t table_slots = compat::set_table_slots(set);
    // First the room: every key's text, which runs no code to read.
    Py_ssize_t text = 0, count = 0;
    for (Py_ssize_t slot = 0; slot < table_slots; ++slot) {
        Py_hash_t hash;
        PyObject* key = compat::set_slot_key(set, slot, hash);
        // Anything else is empty, the dummy of a deleted key, or a key of
        // another class, which the count below then misses.
        if (key == nullptr || !PyUnicode_CheckExact(key) || !compat::is_ready(key))
            continue;
        text += PyUnicode_GET_LENGTH(key) * PyUnicode_KIND(key);
        ++count;
    }
    Py_ssize_t slots = 8;
    while (slots < 2 * used)
        slots *= 2;
    if (count != used || !reserve(copy, used, text, slots))
        return false;
    for (Py_ssize_t i = 0; i <= copy.mask; ++i)
        copy.index[i] = -1;
    for (Py_ssize_t slot = 0; slot < table_slots; ++slot) {
        Py_hash_t hash;
        PyObject* key = compat::set_slot_key(set, slot, hash);
        if (key == nullptr || !PyUnicode_CheckExact(key))
            continue;
        StopKey& kept = copy.keys[copy.count];
        PyTuple_SET_ITEM(keys, copy.count, Py_NewRef(key));
        kept = {.object = key,
                .slot = slot,
                .hash = hash,
                .length = PyUnicode_GET_LENGTH(key),
                .text_at = copy.text_size,
                .kind = PyUnicode_KIND(key)};
        std::memcpy(copy.text + kept.text_at, PyUnicode_DATA(key),
                    static_cast<size_t>(kept.length) * kept.kind);
        copy.text_size += kept.length * kept.kind;
        size_t at = static_cast<size_t>(hash);
        while (copy.index[at & copy.mask] >= 0)
            ++at;
        copy.index[at & copy.mask] = copy.count;
        ++copy.count;
    }
    copy.held.set(keys);
    copy.set = set;
    return true;
}

// Whether the copy holds exactly the keys of `set` (an exact set or
// frozenset), as they were when it was made. A set is read in its critical
// section, so that what is read is one moment of it, after every change
// made before (a frozenset never changes). The set holds as many keys as
// the copy, and each slot the copy remembers still holds the very key it
// held then (the copy holds the keys, so no other object can be at that
// address): the set holds exactly the copy's keys.
bool unchanged(const StopWordsCopy& copy, PyObject* set) noexcept
{
    if (copy.set != set || copy.held.get() == nullptr || PySet_GET_SIZE(set) != copy.count)
        return false;
    const Py_ssize_t table_slots = compat::set_table_slots(set);
    for (Py_ssize_t i = 0; i < copy.count; ++i) {
        const StopKey& kept = copy.keys[i];
        Py_hash_t hash;
        if (kept.slot >= table_slots || compat::set_slot_key(set, kept.slot, hash) != kept.object)
            return false;
    }
    return true;
}

[[maybe_unused]] bool confirm_stop_words(StopWordsCopy& copy, PyObject* set) noexcept
{
    // A frozenset is read without its lock, which every thread's read would
    // otherwise write.
    const bool frozen = PyFrozenSet_CheckExact(set);
    {
        std::optional<compat::CriticalSection> section;
        if (!frozen) {
            // Other threads hold it only for as long as this takes:
            // waited for on the processor rather than by parking.
            compat::await_unlocked(set);
            section.emplace(set);
        }
        if (unchanged(copy, set))
            return true;
    }
    // Made afresh: the tuple first, outside the lock. Should the set have
    // another number of keys by the time the lock is taken again, the copy
    // stays empty and the set itself is asked (the call's answer is then
    // the set's, as the plain loop's is).
    Ref keys = steal(PyTuple_New(PySet_GET_SIZE(set)));
    if (!keys) {
        PyErr_Clear();
        copy_stop_words(copy, set, nullptr);
        return false;
    }
    bool copied;
    {
        std::optional<compat::CriticalSection> section;
        if (!frozen)
            section.emplace(set);
        copied = copy_stop_words(copy, set, keys.get());
    }
    return copied;
}

// `word in STOP_WORDS` for the walk, the global read at each test. On
// free-threaded builds, while the global is an exact set whose read runs
// no code, the words are tested against this thread's copy of its keys,
// confirmed against the set once for a run of tests: as if the set had
// been read all at once when confirmed, which a change by another thread
// meanwhile may always have followed. A step that can run code on this
// thread (which may change the set, or learn of a change another thread
// made) ends the run, and so does any change of a watched dict (of the
// namespace, unicodedata or IRREGULAR_PLURALS), which the steps read: a
// thread that changed the set and then one of those is seen to have done
// both. Elsewhere, and when the copy does not serve, the set is asked.
class StopWords {
public:
    // Code may have run on this thread: the next test confirms again.
    void forget() noexcept { confirmed_ = nullptr; }

    // 1 a stop word, 0 not, -1 error.
    int contains(PyObject* word) noexcept
    {
        if constexpr (compat::free_threaded && compat::reads_set_slots) {
            // The set's own memory is touched only to confirm: other
            // threads' confirmations write its lock, in the same cache line.
            PyObject* set = silent_global(Global::stop_words);
            if (set != nullptr && PyUnicode_CheckExact(word)) {
                StopWordsCopy& copy = thread_caches().stop_words;
                const uint64_t epoch = compat::watched_epoch();
                if (set != confirmed_ || epoch != epoch_) {
                    const bool exact = PySet_CheckExact(set) || PyFrozenSet_CheckExact(set);
                    confirmed_ = exact && confirm_stop_words(copy, set) ? set : nullptr;
                    epoch_ = epoch;
                }
                if (confirmed_ != nullptr)
                    return find(copy, word);
            }
        }
        forget();
        Ref stop_words = load_global(Global::stop_words);
        if (!stop_words)
            return -1;
        return PySequence_Contains(stop_words.get(), word);
    }

private:
    static int find(const StopWordsCopy& copy, PyObject* word) noexcept
    {
        const Py_hash_t hash = PyObject_Hash(word);  // an exact str's: cannot fail
        for (size_t at = static_cast<size_t>(hash);; ++at) {
            const Py_ssize_t i = copy.index[at & copy.mask];
            if (i < 0)
                return 0;
            if (copy.keys[i].hash == hash && same_text(copy, copy.keys[i], word))
                return 1;
        }
    }

    PyObject* confirmed_ = nullptr;  // the set confirmed for this run; null: none
    uint64_t epoch_ = 0;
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
    StopWords stop_words;
    // A walk over a long query runs the signal handlers now and then.
    const bool handlers_may_run = PyUnicode_GET_LENGTH(query) >= interrupt_stride - 1;
    for (;;) {
        line = line_call;
        QueryWords::Next next = words.next();
        if (handlers_may_run)
            stop_words.forget();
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
            stop_words.forget();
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
            if (length >= interrupt_stride) {
                stop_words.forget();
                if (PyErr_CheckSignals() < 0)
                    return nullptr;
            }
        }
        line = line_stop;
        int stop = stop_words.contains(word.get());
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
