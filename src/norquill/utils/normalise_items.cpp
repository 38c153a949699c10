// normalize_items: the set of the non-empty keys of a list's text elements.
#include "binding.h"
#include "compat.h"
#include "globals.h"
#include "interned.h"
#include "interrupt.h"
#include "normalise.h"
#include "normalise_chars.h"
#include "traceback.h"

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

// One call's walk over the list, as the Python for loop does it.
class ItemsWalk {
public:
    ItemsWalk(PyObject* items, PyObject* result, int& line) noexcept
        : items_(items), result_(result), line_(line)
    {
    }

    // The loop body for element i (i below the list's current length).
    bool step(Py_ssize_t i) noexcept
    {
        PyObject** elements = reinterpret_cast<PyListObject*>(items_)->ob_item;
        if (i + item_lead < PyList_GET_SIZE(items_)) {
            const char* ahead = reinterpret_cast<const char*>(elements[i + item_lead]);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
        }
        PyObject* item = elements[i];
        if (PyUnicode_CheckExact(item))
            return text_step(item);
        if (!flush())
            return false;
        Ref held = borrow(item);
        int usable = is_usable_text(item, line_);
        if (usable < 0)
            return false;
        if (!usable)
            return true;
        line_ = line_call;
        return add(call_normalize_term(item));
    }

    // Before a step that may run code: the queued adds happen first.
    bool flush() noexcept
    {
        if (pending_.flush(result_) == 0)
            return true;
        line_ = line_add;
        return false;
    }

private:
    bool text_step(PyObject* item) noexcept
    {
        // The strip of the usable test is the strip of step 1.
        line_ = line_strip;
        // A finaliser run by an allocation could empty the list.
        Ref held = borrow(item);
        if (compat::ready(item) < 0)
            return failed_after_flush();
        Span stripped = strip_span(item);
        if (stripped.end == stripped.begin)
            return true;
        line_ = line_call;
        PyObject* function = silent_global(Global::normalize_term);
        if (function != nullptr && is_function(function, normalize_term_spec)) {
            Ref key;
            int line = normalize_term_spec.line;
            if (native_term_key(item, stripped, key, line)) {
                if (!key) {
                    add_traceback(normalize_term_spec.entry_name, line);
                    return failed_after_flush();
                }
                return add_native(std::move(key));
            }
            if (!flush())
                return false;
            return add(steal(run_body(normalize_term_spec, &item)));
        }
        if (!flush())
            return false;
        return add(call_normalize_term(item));
    }

    // `if key: result.add(key)` for a key the native steps made.
    bool add_native(Ref key) noexcept
    {
        line_ = line_add;
        if (!only_text_keys_ || !PyUnicode_CheckExact(key.get()) ||
            compat::set_table_slots(result_) < queued_table_slots)
            return add(std::move(key));
        if (PyUnicode_GET_LENGTH(key.get()) == 0)
            return true;
        Py_hash_t hash = PyObject_Hash(key.get());
        if (hash == -1)
            return failed_after_flush();
        return pending_.push(result_, std::move(key), hash) == 0;
    }

    // `if key: result.add(key)`, at once; an empty `key` is a failed call.
    bool add(Ref key) noexcept
    {
        if (!key || !flush())
            return false;
        line_ = line_add;
        PyObject* k = key.get();
        bool text = PyUnicode_CheckExact(k);
        int nonempty = text ? PyUnicode_GET_LENGTH(k) != 0 : PyObject_IsTrue(k);
        if (nonempty < 0)
            return false;
        if (!nonempty)
            return true;
        only_text_keys_ = only_text_keys_ && text;
        return PySet_Add(result_, k) == 0;
    }

    // A step failed with its error set: the queued adds still come first,
    // and the error of a failed one replaces it.
    bool failed_after_flush() noexcept
    {
        compat::SavedError error;
        if (!flush())
            error.discard();
        return false;
    }

    PyObject* items_;
    PyObject* result_;
    int& line_;
    PendingAdds pending_;
    bool only_text_keys_ = true;  // no key of the set can run code when compared
};

PyObject* normalize_items_body(PyObject* const* args, int& line) noexcept
{
    PyObject* items = args[0];
    line = line_loop;
    Ref result = steal(PySet_New(nullptr));
    if (!result)
        return nullptr;
    ItemsWalk walk(items, result.get(), line);
    // A Python for loop over the list: its length is read before every step.
    // The signal check runs before every interrupt_stride-th element, between
    // runs of steps that need no check of their own.
    Py_ssize_t i = 0;
    for (;;) {
        const Py_ssize_t checked = i | (interrupt_stride - 1);
        for (; i < checked && i < PyList_GET_SIZE(items); ++i)
            if (!walk.step(i))
                return nullptr;
        if (i >= PyList_GET_SIZE(items))
            break;
        if (!walk.flush() || !keep_going(i) || !walk.step(i))
            return nullptr;
        ++i;
    }
    if (!walk.flush())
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
