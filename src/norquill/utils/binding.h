// The binding layer: the module's function type, argument binding and
// checks, module-global lookup, result checks and traceback entries.
#pragma once

#include "object.h"

namespace nq {

// ---------------------------------------------------------------------------
// Module state shared by all subsystems (process-wide: the module can only
// be loaded into one interpreter per process and is never re-executed).

struct ModuleState {
    PyObject* module = nullptr;     // the kept module reference (strong)
    PyObject* namespace_ = nullptr; // its __dict__ (strong)
    PyObject* builtins = nullptr;   // builtins module taken at import (strong)
};
extern ModuleState state;

// ---------------------------------------------------------------------------
// Module globals, read by name at the moment of use: the module namespace
// first, then the builtins module taken at import, else NameError. Lookups
// that hit the namespace are cached against its version, which is exactly
// as good as looking again.

enum class Global : int {
    os,
    re,
    unicodedata,
    edge_punctuation,
    tiktoken,
    has_tiktoken,
    stop_words,
    irregular_plurals,
    normalize_term,
    count_tokens,
    count_
};

Ref load_global(Global name) noexcept;
// Forgets cached lookups (a new namespace is being filled).
void reset_global_cache() noexcept;
// True when reading `which` again now would run nobody's code and give the
// same object: it was just found in the namespace (not in builtins) and
// every key there is an exact str, so a lookup compares keys by identity or
// str equality only. A fast path may then read a global once where the
// plain steps read it many times (a key with its own __eq__ could see the
// difference).
bool global_read_is_silent(Global which) noexcept;

// ---------------------------------------------------------------------------
// Function descriptions and the function type.

enum class ArgCheck : unsigned char { str, str_or_none, list, int_ };
enum class Default : unsigned char { none_value, int_two, gpt_4o };

struct Strings;

struct ParamSpec {
    const char* name;                // for messages
    PyObject* Strings::*interned;    // the same name as an interned str
    ArgCheck check;
};

// A body gets the bound arguments (borrowed, already checked) and reports the
// line of the statement that failed through `line`, for its traceback entry.
using Body = PyObject* (*)(PyObject* const* args, int& line) noexcept;

struct FunctionSpec {
    const char* name;        // short name: messages, __name__, co_name
    const char* entry_name;  // traceback entry: "norquill.utils.text.<name>"
    const char* doc;
    int nparams;             // 1 or 2; every parameter is positional-or-keyword
    ParamSpec params[2];
    Default second_default;  // default of the second parameter, if any; it
                             // is also what __defaults__ reports
    bool converts_second;    // the second parameter is converted to int
    const char* annotations[3];  // annotation strings, return last
    const char* const* locals;   // local names after the parameters (null-terminated)
    int line;                // line of binding errors
    Body body;
};

extern const FunctionSpec validate_file_path_spec;
extern const FunctionSpec normalize_term_spec;
extern const FunctionSpec normalize_items_spec;
extern const FunctionSpec extract_concepts_spec;
extern const FunctionSpec count_tokens_spec;
extern const FunctionSpec count_messages_tokens_spec;

// Creates the function type once per process.
int function_type_init() noexcept;

// Creates a function object for `spec` with the given globals.
Ref make_function(const FunctionSpec& spec, PyObject* globals) noexcept;

// True when `obj` is the module's own function object for `spec`; such an
// object may be called through run_body() directly, skipping the binding
// layer, when the arguments already satisfy its checks.
bool is_function(PyObject* obj, const FunctionSpec& spec) noexcept;

// Runs a body and adds the function's traceback entry when it fails.
PyObject* run_body(const FunctionSpec& spec, PyObject* const* args) noexcept;

// ---------------------------------------------------------------------------
// Raising, result checks and traceback entries.

// Raises `type` with a message formatted as by PyUnicode_FromFormat. Unlike
// PyErr_Format, a message that cannot be built leaves the MemoryError
// raised instead of an exception of `type` without a message.
void raise_format(PyObject* type, const char* format, ...) noexcept;

// A value held to a `str` annotation: exactly str or None passes; anything
// else raises TypeError "Expected str, got <type>". Returns false on error.
bool check_str_or_none(PyObject* value) noexcept;

// Adds an entry named `name` at `line` to the traceback of the exception
// being raised. `name` must be a string with static storage.
void add_traceback(const char* name, int line) noexcept;

}  // namespace nq
