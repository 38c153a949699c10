// normalize_items: the set of the non-empty keys of a list's text elements.
#include "function/binding.h"
#include "normalise/normalise.h"
#include "normalise/normalise_chars.h"
#include "normalise/term_keys.h"
#include "shared/compat.h"
#include "shared/globals.h"
#include "shared/interned.h"
#include "shared/interrupt.h"
#include "shared/state.h"
#include "shared/traceback.h"

#include <utility>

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

// isinstance(item, str) and item.strip() for an item that is not an exact
// str: 1 usable, 0 skip, -1 error.
int is_usable_text(PyObject* item, int& line) noexcept
{
    line = line_strip;
    int is_text = PyObject_IsInstance(item, reinterpret_cast<PyObject*>(&PyUnicode_Type));
    if (is_text <= 0)
        return is_text;
    Ref stripped = steal(PyObject_CallMethodNoArgs(item, interned.strip));
    return stripped ? PyObject_IsTrue(stripped.get()) : -1;
}

// How the native walk hides memory latency on long lists (the item objects,
// the set's table and the keys already in it are spread over memory):
// items are asked of the cache `item_lead` elements ahead, and each native
// key waits `pending_adds` steps before its add, while its slot of the
// table is fetched, and `slot_key_lead` steps before the add the key found
// in that slot (which the add compares with the new key).
constexpr Py_ssize_t item_lead = 8;
constexpr unsigned pending_adds = 16;
constexpr unsigned slot_key_lead = 8;
// Below this many slots the table stays in the cache, and keys are added at
// once: waiting would only cost time.
constexpr Py_ssize_t queued_table_slots = 1 << 13;
// Shorter lists (when the call starts) are walked without any of this.
constexpr Py_ssize_t queued_list_length = 1024;
static_assert((pending_adds & (pending_adds - 1)) == 0 && slot_key_lead < pending_adds);

// Exact str keys of the native path waiting for their set.add, oldest first.
// Holding them back is invisible while nothing else runs: their hashes and
// their adds run no code, as long as the set holds only exact str keys (a
// key of another type could run its __eq__ during an add). The walk adds
// them all, in order, before any step that could run code or raise.
class PendingAdds {
public:
    // Queues `key`, adding the oldest first when the queue is full.
    int push(PyObject* set, Ref key, Py_hash_t hash) noexcept
    {
        if (count_ == pending_adds && add_oldest(set) < 0)
            return -1;
        unsigned slot = (head_ + count_) % pending_adds;
        keys_[slot] = std::move(key);
        hashes_[slot] = hash;
        ++count_;
        compat::prefetch_set_slot(set, hash);
        if (slot_key_lead != 0 && count_ > pending_adds - slot_key_lead)
            compat::prefetch_set_slot(
                set, hashes_[(head_ + count_ - 1 - (pending_adds - slot_key_lead)) % pending_adds],
                true);
        return 0;
    }

    // Adds every queued key in order; after a failed add the rest are dropped.
    int flush(PyObject* set) noexcept
    {
        while (count_ != 0)
            if (add_oldest(set) < 0) {
                while (count_ != 0)
                    drop_oldest();
                return -1;
            }
        return 0;
    }

private:
    int add_oldest(PyObject* set) noexcept
    {
        int added = PySet_Add(set, keys_[head_].get());
        drop_oldest();
        return added;
    }
    void drop_oldest() noexcept
    {
        keys_[head_].reset();
        head_ = (head_ + 1) % pending_adds;
        --count_;
    }

    Ref keys_[pending_adds];
    Py_hash_t hashes_[pending_adds] = {};
    unsigned head_ = 0;
    unsigned count_ = 0;
};

// What a call's walk keeps between its steps.
struct ItemsWalk {
    PyObject* items;
    PyObject* result;
    PendingAdds* pending;        // none for a walk that adds at once
    bool only_text_keys = true;  // no key of the set can run code when compared
    // The list ended under the walk (free-threaded builds: another thread
    // shortened it between the length test and the read). The plain for
    // loop's iterator, once it has met the end, stays ended.
    bool ended_ = false;
    bool ended() const noexcept { return compat::free_threaded && ended_; }

    // Before a step that may run code: the queued adds happen first.
    // NOLINTNEXTLINE(readability-make-member-function-const): it empties *pending
    bool flush(int& line) noexcept
    {
        if (pending->flush(result) == 0)
            return true;
        line = line_add;
        return false;
    }

    // A step failed with its error set: the queued adds still come first,
    // and the error of a failed one replaces it.
    bool failed(int& line) noexcept
    {
        compat::SavedError error;
        if (!flush(line))
            error.discard();
        return false;
    }
};

// The key of an exact str item whose strip span is `stripped` (not empty):
// normalize_term(item) through the global, natively while it is the
// module's own function and the read of it runs no code (`native` tells).
// `held`: concept_steps_hold() held, the global need not be read.
// Any other way may run code: the queued adds happen first.
template <bool queued>
Ref key_of_text(PyObject* item, Span stripped, bool held, ItemsWalk& walk, bool& native,
                int& line) noexcept
{
    PyObject* function = held ? nullptr : silent_global(Global::normalize_term);
    bool own = held || (function != nullptr && is_function(function, normalize_term_spec));
    if (own) {
        Ref key;
        int term_line = normalize_term_spec.line;
        if (native_term_key(item, stripped, key, term_line)) {
            native = true;
            if (!key)
                add_traceback(normalize_term_spec.entry_name, term_line);
            return key;
        }
    }
    // Code may run from here on: a finaliser could empty the list.
    Ref held_item = borrow(item);
    if (queued && !walk.flush(line))
        return {};
    return own ? steal(run_body(normalize_term_spec, &item)) : call_normalize_term(item);
}

// After a long item: its key took as long to make and to hash as a run of
// short ones, with no pending signal looked for, so the handlers run now,
// as the plain loop runs them before its next element.
bool signals_handled(ItemsWalk& walk, int& line) noexcept
{
    if (PyErr_CheckSignals() == 0)
        return true;
    return walk.pending != nullptr ? walk.failed(line) : false;
}

// The add of an exact str key that the native steps made: unless it is
// empty, it may wait in the queue while every key of the set is an exact
// str (its hash and its add run no code then).
template <bool queued>
// NOLINTNEXTLINE(performance-unnecessary-value-param): a sink, moved into the queue when queued
bool add_native_key(ItemsWalk& walk, Ref key, int& line) noexcept
{
    PyObject* k = key.get();
    if (PyUnicode_GET_LENGTH(k) == 0)
        return true;
    if constexpr (queued) {
        if (walk.only_text_keys && compat::set_table_slots(walk.result) >= queued_table_slots) {
            Py_hash_t hash = PyObject_Hash(k);
            if (hash == -1)
                return walk.failed(line);
            return walk.pending->push(walk.result, std::move(key), hash) == 0;
        }
        if (!walk.flush(line))
            return false;
    }
    return PySet_Add(walk.result, k) == 0;
}

// The loop body for element i (i below the list's current length); with
// `queued`, native keys may wait in the walk's queue.
template <bool queued>
bool step(ItemsWalk& walk, Py_ssize_t i, int& line) noexcept
{
    // On free-threaded builds another thread may replace, remove or append
    // items of the list at any moment, and resize its array: the items
    // further on are not asked of the cache there (that would read the
    // array unlocked), and the element is held for as long as it is used.
    if constexpr (queued && !compat::free_threaded) {
        PyObject* const* elements = reinterpret_cast<PyListObject*>(walk.items)->ob_item;
        if (i + item_lead < PyList_GET_SIZE(walk.items)) {
            const char* ahead = reinterpret_cast<const char*>(elements[i + item_lead]);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
        }
    }
    // Elsewhere borrowed from the list while no code can run: key_of_text
    // holds it before anything that could.
    compat::ListItem held_element(walk.items, i);
    PyObject* element = held_element.get();
    if constexpr (compat::free_threaded) {
        if (element == nullptr) {
            walk.ended_ = true;
            return true;
        }
    }
    Ref key;
    bool native = false;
    bool long_item = false;
    if (PyUnicode_CheckExact(element)) {
        line = line_strip;
        if (compat::ready(element) < 0)
            return queued ? walk.failed(line) : false;
        long_item = PyUnicode_GET_LENGTH(element) >= interrupt_stride;
        const bool held = concept_steps_hold();
        if (held && is_held_one_byte(element)) {
            // No strip: white space is no word character, so the key is
            // found on the whole item, and one that strips to nothing has
            // the empty key, which is not added either.
            line = line_call;
            int term_line = term_lines::line_rules;
            key = held_one_byte_key(element, Span{0, PyUnicode_GET_LENGTH(element)}, term_line);
            if (!key) {
                add_traceback(normalize_term_spec.entry_name, term_line);
                return queued ? walk.failed(line) : false;
            }
            // A value of IRREGULAR_PLURALS may be None, which is no str:
            // it is added, or not, by its truth below.
            native = true;
        } else {
            // The strip of the usable test is the strip of step 1.
            Span stripped = strip_span(element);
            if (stripped.end == stripped.begin)
                return true;
            line = line_call;
            key = key_of_text<queued>(element, stripped, held, walk, native, line);
            if (!key)
                return queued && native ? walk.failed(line) : false;
        }
    } else {
        // Held: its own methods, or a finaliser, could empty the list.
        Ref item = borrow(element);
        if (queued && !walk.flush(line))
            return false;
        int usable = is_usable_text(item.get(), line);
        if (usable < 0)
            return false;
        if (!usable)
            return true;
        line = line_call;
        key = call_normalize_term(item.get());
        if (!key)
            return false;
    }
    line = line_add;
    PyObject* k = key.get();
    bool text = PyUnicode_CheckExact(k);
    if (native && text) {
        if (!add_native_key<queued>(walk, std::move(key), line))
            return false;
        return !long_item || signals_handled(walk, line);
    }
    if (queued && !walk.flush(line))
        return false;
    int nonempty = text ? PyUnicode_GET_LENGTH(k) != 0 : PyObject_IsTrue(k);
    if (nonempty < 0 || (nonempty && PySet_Add(walk.result, k) < 0))
        return false;
    walk.only_text_keys = walk.only_text_keys && (text || !nonempty);
    return !long_item || signals_handled(walk, line);
}

PyObject* normalize_items_body(PyObject* const* args, int& line) noexcept
{
    PyObject* items = args[0];
    line = line_loop;
    Ref result = steal(PySet_New(nullptr));
    if (!result)
        return nullptr;
    // A Python for loop over the list: its length is read before every step.
    if (PyList_GET_SIZE(items) < queued_list_length) {
        ItemsWalk walk{items, result.get(), nullptr};
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items) && !walk.ended(); ++i)
            if (!keep_going(i) || !step<false>(walk, i, line))
                return nullptr;
        return result.release();
    }
    PendingAdds pending;
    ItemsWalk walk{items, result.get(), &pending};
    // The signal check runs before every interrupt_stride-th element, between
    // runs of steps that need no check of their own.
    Py_ssize_t i = 0;
    for (;;) {
        const Py_ssize_t checked = i | (interrupt_stride - 1);
        for (; i < checked && i < PyList_GET_SIZE(items) && !walk.ended(); ++i)
            if (!step<true>(walk, i, line))
                return nullptr;
        if (i >= PyList_GET_SIZE(items) || walk.ended())
            break;
        if (!walk.flush(line) || !keep_going(i) || !step<true>(walk, i, line))
            return nullptr;
        ++i;
    }
    if (!walk.flush(line))
        return nullptr;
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
