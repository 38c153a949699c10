// The module's function type and its binder: every Python call of the six
// functions enters here. Each function is described by a FunctionSpec
// record; one type and one dispatcher serve all six.
#pragma once

#include "shared/object.h"

namespace nq {

// What a parameter admits: the argument's type must be exactly this.
enum class ArgCheck : unsigned char { str, str_or_none, list, int_ };

// The default of a second parameter, by the parameter it belongs to. The
// binder supplies these values itself; __defaults__ only reports them.
enum class Default : unsigned char {
    no_second,   // the function has one parameter
    base_dir,    // None
    min_length,  // the int 2
    model,       // "gpt-4o"
};

struct InternedStrings;

struct ParamSpec {
    const char* name;                            // for messages
    PyObject* InternedStrings::* interned_name;  // the same name as an interned str
    ArgCheck check;
};

// A body gets the bound arguments (borrowed, already checked) and reports the
// line of the statement that failed through `line`, for its traceback entry.
using Body = PyObject* (*)(PyObject* const* args, int& line) noexcept;

// A shortcut for the commonest calls, tried before binding when the call has
// no keywords: `nargs` positional arguments, unchecked. It returns false
// when it does not apply (the call is then bound and run as usual), true
// when it did the call: `result` is the result, or null with an exception
// set and `line` the failed statement's (the caller adds the traceback
// entry). It runs outside the recursion guard: a shortcut on which Python
// code can run enters the guard itself (run_guarded()).
using FastCall = bool (*)(PyObject* const* args, Py_ssize_t nargs, PyObject*& result,
                          int& line) noexcept;

struct FunctionSpec {
    const char* name;        // short name: messages, __name__, co_name
    const char* entry_name;  // traceback entry: "norquill.utils.text.<name>"
    const char* doc;
    int nparams;  // 1 or 2; every parameter is positional-or-keyword
    ParamSpec params[2];
    Default second_default;      // also what __defaults__ reports
    bool converts_second;        // the second parameter is converted to int
    const char* annotations[3];  // annotation strings, return last
    const char* const* locals;   // local names after the parameters (null-terminated)
    int line;                    // line of the def: binding errors, __code__, __test__ keys
    Body body;
    FastCall fast = nullptr;  // optional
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
// object may be called through run_body() directly, skipping the binder,
// when the arguments already satisfy its checks.
bool is_function(PyObject* obj, const FunctionSpec& spec) noexcept;

// For shortcuts: runs `spec`'s body on arguments that pass its checks,
// inside the recursion guard as a bound call does, without the traceback
// entry (the shortcut's caller adds it).
PyObject* run_guarded(const FunctionSpec& spec, PyObject* const* args, int& line) noexcept;

// Runs a body and adds the function's traceback entry when it fails.
PyObject* run_body(const FunctionSpec& spec, PyObject* const* args) noexcept;

}  // namespace nq
