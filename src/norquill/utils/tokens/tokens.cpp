// Token counting: count_tokens and count_messages_tokens.
//
// With tiktoken (recorded at import in _HAS_TIKTOKEN, read at every call)
// the count is the length of the model's encoding; without it, an estimate
// from the length in code points. Nothing is cached between calls.
#include "function/binding.h"
#include "shared/compat.h"
#include "shared/errors.h"
#include "shared/globals.h"
#include "shared/interned.h"
#include "shared/interrupt.h"
#include "shared/state.h"
#include "tokens/tiktoken_guard.h"
#include "tokens/token_count.h"

namespace nq {
namespace {

// The lines of the two defs; every statement's line is counted from its def.
constexpr int tokens_def_line = 245;
constexpr int messages_def_line = 272;

enum : int {
    line_tokens_flag = tokens_def_line + 17,
    line_tokens_encoder = tokens_def_line + 19,
    line_tokens_fallback = tokens_def_line + 21,
    line_tokens_count = tokens_def_line + 22,
    line_messages_lookup = messages_def_line + 14,
    line_messages_content = messages_def_line + 15,
    line_messages_count = messages_def_line + 16,
    line_messages_add = messages_def_line + 17,
    line_messages_return = messages_def_line + 18,
};

// encoding = tiktoken.encoding_for_model(model), with
// `except KeyError: encoding = tiktoken.get_encoding("cl100k_base")`.
Ref encoder_for(PyObject* model, int& line) noexcept
{
    line = line_tokens_encoder;
    Ref tiktoken = load_global(Global::tiktoken);
    Ref lookup = tiktoken ? getattr(tiktoken.get(), interned.encoding_for_model) : Ref();
    Ref encoding = lookup ? call(lookup.get(), model) : Ref();
    if (encoding || !PyErr_ExceptionMatches(PyExc_KeyError))
        return encoding;

    // The handler body: it runs with the KeyError as the exception being
    // handled, so that anything raised here carries it as __context__, and
    // the previous state comes back when it ends.
    line = line_tokens_fallback;
    compat::HandledException outer;
    Ref caught = compat::take_exception();
    if (caught)
        compat::HandledException::set(caught.get());
    tiktoken = load_global(Global::tiktoken);
    lookup = tiktoken ? getattr(tiktoken.get(), interned.get_encoding) : Ref();
    return lookup ? call(lookup.get(), interned.cl100k_base) : Ref();
}

// The estimate of step 6 for a text of `length` code points (at least 1).
inline Py_ssize_t estimate(Py_ssize_t length) noexcept { return length / 4 + 1; }

// count_tokens(text[, model]) with exact str arguments, before binding: the
// empty text, and the estimate while _HAS_TIKTOKEN is exactly False and
// reading it runs no code. No Python code runs on either path.
bool count_tokens_fast(PyObject* const* args, Py_ssize_t nargs, PyObject*& result,
                       int& line) noexcept
{
    if (nargs < 1 || nargs > 2 || !PyUnicode_CheckExact(args[0]) ||
        (nargs == 2 && !PyUnicode_CheckExact(args[1])))
        return false;
    Py_ssize_t length = PyUnicode_GET_LENGTH(args[0]);
    if (length != 0) {
        if (silent_global(Global::has_tiktoken) != Py_False)
            return false;
        line = line_tokens_flag;
        result = PyLong_FromSsize_t(estimate(length));
    } else {
        result = PyLong_FromLong(0);
    }
    return true;
}

PyObject* count_tokens_body(PyObject* const* args, int& line) noexcept
{
    PyObject* text = args[0];
    PyObject* model = args[1];
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length == 0)
        return PyLong_FromLong(0);

    line = line_tokens_flag;
    // The cached read when it is silent: a lookup takes the namespace's
    // lock, which every thread's call would take in turn.
    PyObject* silent = silent_global(Global::has_tiktoken);
    Ref flag = silent != nullptr ? borrow(silent) : load_global(Global::has_tiktoken);
    if (!flag)
        return nullptr;
    int use_tokenizer = PyObject_IsTrue(flag.get());
    if (use_tokenizer < 0)
        return nullptr;
    if (!use_tokenizer)
        return PyLong_FromSsize_t(estimate(length));

    // The native count, while everything it stands for is tiktoken's own
    // (tiktoken_guard.h) and the text is one it is proven on.
    line = line_tokens_encoder;
    if (PyObject* tiktoken = silent_global(Global::tiktoken)) {
        NativeEncoding native;
        if (native_encoding_for(tiktoken, model, &native)) {
            line = line_tokens_count;
            Py_ssize_t count;
            int counted = count_text(native, text, &count);
            if (counted < 0)
                return nullptr;
            if (counted > 0)
                return PyLong_FromSsize_t(count);
        }
    }

    Ref encoding = encoder_for(model, line);
    if (!encoding)
        return nullptr;
    line = line_tokens_count;
    Ref encode = getattr(encoding.get(), interned.encode);
    Ref tokens = encode ? call(encode.get(), text) : Ref();
    if (!tokens)
        return nullptr;
    Py_ssize_t count = PyObject_Size(tokens.get());
    return count < 0 ? nullptr : PyLong_FromSsize_t(count);
}

// msg.get("content", "") of an exact dict, whose get cannot be replaced:
// held for as long as it is used (another thread may replace the value and
// free it; with the interpreter lock, borrowed while no code runs).
class DictContent {
public:
    explicit DictContent(PyObject* message) noexcept : item_(message, interned.content) {}
    // The content, or nullptr with an exception set.
    PyObject* get() const noexcept
    {
        return item_.found() > 0 ? item_.get() : item_.found() == 0 ? interned.empty : nullptr;
    }

private:
    compat::DictItem item_;
};

// msg.get("content", "") of any other object, through its own get.
Ref message_content(PyObject* message) noexcept
{
    Ref get = getattr(message, interned.get);
    return get ? call(get.get(), interned.content, interned.empty) : Ref();
}

// count_tokens(content, model) through the module global of that name.
Ref count_one(PyObject* function, PyObject* content, PyObject* model) noexcept
{
    PyObject* args[] = {content, model};
    if (PyUnicode_CheckExact(content) && is_function(function, count_tokens_spec))
        return steal(run_body(count_tokens_spec, args));
    return steal(PyObject_Vectorcall(function, args, 2, nullptr));
}

// The running total: a C integer while every count is a small exact int,
// the Python object (and in-place addition) as soon as one is not.
class Total {
public:
    // Adds a count known to be a small int, without making the object while
    // the total is still a C integer.
    int add(Py_ssize_t count) noexcept
    {
        long long sum;
        if (!object_ && !__builtin_add_overflow(sum_, static_cast<long long>(count), &sum)) {
            sum_ = sum;
            return 0;
        }
        Ref number = steal(PyLong_FromSsize_t(count));
        return number ? add(number.get()) : -1;
    }

    int add(PyObject* count) noexcept
    {
        if (!object_ && PyLong_CheckExact(count)) {
            int overflow = 0;
            long long value = PyLong_AsLongLongAndOverflow(count, &overflow);
            long long sum;
            // On overflow the builtin leaves the wrapped sum in its target, so
            // it writes to a copy: sum_ must stay the exact total so far.
            if (overflow == 0 && !__builtin_add_overflow(sum_, value, &sum)) {
                sum_ = sum;
                return 0;
            }
        }
        if (!object_) {
            object_ = steal(PyLong_FromLongLong(sum_));
            if (!object_)
                return -1;
        }
        object_ = steal(PyNumber_InPlaceAdd(object_.get(), count));
        return object_ ? 0 : -1;
    }
    Ref value() const noexcept { return object_ ? object_ : steal(PyLong_FromLongLong(sum_)); }

private:
    long long sum_ = 0;
    Ref object_;
};

PyObject* count_messages_tokens_body(PyObject* const* args, int& line) noexcept
{
    PyObject* messages = args[0];
    PyObject* model = args[1];
    Total total;
    // A Python for loop over the list: its length is read before every
    // step, and the loop's variable holds the item until the next one (a
    // finaliser of an item the list let go of runs then). Another thread
    // may take it out of the list (and free it) or shorten the list at any
    // moment, which ends the loop as it would end the list's iterator.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(messages); ++i) {
        if (!keep_going(i))
            return nullptr;
        compat::ListItem message(messages, i);
        if (!message)
            break;
        // ListItem holds it only where there is no interpreter lock.
        Ref kept = compat::free_threaded ? Ref() : borrow(message.get());
        line = line_messages_lookup;
        // Without the interpreter lock a silent read is held by this
        // thread's global cache until its outermost call returns, so it
        // needs no reference of its own (which every thread would take on
        // the same object). With it, the cache only borrows, and the
        // content's lookup may run code that rebinds the global.
        Ref loaded;
        PyObject* function = silent_global(Global::count_tokens);
        if (function == nullptr || !compat::free_threaded) {
            loaded = function != nullptr ? borrow(function) : load_global(Global::count_tokens);
            if (!loaded)
                return nullptr;
            function = loaded.get();
        }
        line = line_messages_content;
        Ref content;
        if (PyDict_CheckExact(message.get())) {
            // The module's own count_tokens on an exact str, as its shortcut
            // takes it: the estimate as a C integer, no int object made. The
            // flag is read after the content, whose lookup may have run code.
            DictContent found(message.get());
            PyObject* held = found.get();
            if (held == nullptr)
                return nullptr;
            line = line_messages_count;
            if (PyUnicode_CheckExact(held) && is_function(function, count_tokens_spec)) {
                Py_ssize_t length = PyUnicode_GET_LENGTH(held);
                if (length == 0 || silent_global(Global::has_tiktoken) == Py_False) {
                    line = line_messages_add;
                    if (total.add(length == 0 ? 0 : estimate(length)) < 0)
                        return nullptr;
                    continue;
                }
            }
            content = borrow(held);
        } else {
            content = message_content(message.get());
            if (!content)
                return nullptr;
        }
        line = line_messages_count;
        Ref count = count_one(function, content.get(), model);
        if (!count)
            return nullptr;
        line = line_messages_add;
        if (total.add(count.get()) < 0)
            return nullptr;
    }

    // Held to the `-> int` annotation: int or None as they are, other
    // numbers through int(), anything else refused.
    line = line_messages_return;
    Ref result = total.value();
    if (!result || PyLong_CheckExact(result.get()) || result.get() == Py_None)
        return result.release();
    if (PyNumber_Check(result.get()))
        return PyNumber_Long(result.get());
    raise_format(PyExc_TypeError, "Expected %.200s, got %.200s", "int",
                 Py_TYPE(result.get())->tp_name);
    return nullptr;
}

// count_messages_tokens(messages[, model]) with an exact list and str,
// before binding.
bool count_messages_tokens_fast(PyObject* const* args, Py_ssize_t nargs, PyObject*& result,
                                int& line) noexcept
{
    if (nargs < 1 || nargs > 2 || !PyList_CheckExact(args[0]) ||
        (nargs == 2 && !PyUnicode_CheckExact(args[1])))
        return false;
    PyObject* bound[] = {args[0], nargs == 2 ? args[1] : interned.default_model};
    result = run_guarded(count_messages_tokens_spec, bound, line);
    return true;
}

const char* const count_tokens_locals[] = {"encoding", nullptr};
const char* const count_messages_tokens_locals[] = {"total", "msg", nullptr};

}  // namespace

const FunctionSpec count_tokens_spec = {
    .name = "count_tokens",
    .entry_name = "norquill.utils.text.count_tokens",
    .doc = "\n"
           "    Count the number of tokens in a text string.\n"
           "\n"
           "    Uses tiktoken if available, otherwise falls back to approximation.\n"
           "\n"
           "    Args:\n"
           "        text: The text to count tokens for.\n"
           "        model: The model to use for tokenization.\n"
           "\n"
           "    Returns:\n"
           "        Estimated token count.\n"
           "    ",
    .nparams = 2,
    .params = {{.name = "text", .interned_name = &InternedStrings::text, .check = ArgCheck::str},
               {.name = "model", .interned_name = &InternedStrings::model, .check = ArgCheck::str}},
    .second_default = Default::model,
    .converts_second = false,
    .annotations = {"str", "str", "int"},
    .locals = count_tokens_locals,
    .line = tokens_def_line,
    .body = count_tokens_body,
    .fast = count_tokens_fast,
};

const FunctionSpec count_messages_tokens_spec = {
    .name = "count_messages_tokens",
    .entry_name = "norquill.utils.text.count_messages_tokens",
    .doc = "\n"
           "    Count tokens in a list of chat messages.\n"
           "\n"
           "    Args:\n"
           "        messages: List of message dictionaries with 'content' key.\n"
           "        model: The model to use for tokenization.\n"
           "\n"
           "    Returns:\n"
           "        Total token count.\n"
           "    ",
    .nparams = 2,
    .params = {{.name = "messages",
                .interned_name = &InternedStrings::messages,
                .check = ArgCheck::list},
               {.name = "model", .interned_name = &InternedStrings::model, .check = ArgCheck::str}},
    .second_default = Default::model,
    .converts_second = false,
    .annotations = {"List[dict]", "str", "int"},
    .locals = count_messages_tokens_locals,
    .line = messages_def_line,
    .body = count_messages_tokens_body,
    .fast = count_messages_tokens_fast,
};

}  // namespace nq
