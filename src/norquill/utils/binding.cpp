// The binding layer: every Python call of the module's six functions enters
// here. It binds positional and keyword arguments to parameters, supplies
// the fixed defaults, converts `min_length`, checks exact argument types and
// runs the body; it also owns the module-global lookup rule, the result
// checks and the traceback entries that the bodies share.
#include "binding.h"

#include "compat.h"
#include "interned.h"

#include <frameobject.h>
#include <structmember.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace nq {

ModuleState state;

// ---------------------------------------------------------------------------
// Module globals

namespace {

struct GlobalCacheEntry {
    uint64_t version;  // namespace version the value was read at; 0: none
    PyObject* value;   // borrowed: the namespace holds it while unchanged
};

GlobalCacheEntry global_cache[static_cast<int>(Global::count_)];

PyObject* Strings::*const global_names[] = {
    &Strings::os,
    &Strings::re,
    &Strings::unicodedata,
    &Strings::edge_punctuation,
    &Strings::tiktoken,
    &Strings::has_tiktoken,
    &Strings::stop_words,
    &Strings::irregular_plurals,
    &Strings::normalize_term,
    &Strings::count_tokens,
};
static_assert(sizeof global_names / sizeof global_names[0] ==
              static_cast<size_t>(Global::count_));

}  // namespace

void reset_global_cache() noexcept
{
    for (auto& entry : global_cache)
        entry = {0, nullptr};
}

namespace {

// Whether every key of the namespace is an exact str, as of a version.
uint64_t plain_keys_version = 0;
bool plain_keys = false;

}  // namespace

bool global_read_is_silent(Global which) noexcept
{
    uint64_t version = compat::dict_version(state.namespace_);
    if (version == 0 || global_cache[static_cast<int>(which)].version != version)
        return false;
    if (plain_keys_version != version) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        bool plain = true;
        while (plain && PyDict_Next(state.namespace_, &pos, &key, &value))
            plain = PyUnicode_CheckExact(key);
        plain_keys = plain;
        plain_keys_version = version;
    }
    return plain_keys;
}

Ref load_global(Global which) noexcept
{
    PyObject* ns = state.namespace_;
    PyObject* name = str.*global_names[static_cast<int>(which)];
    GlobalCacheEntry& entry = global_cache[static_cast<int>(which)];
    // Read the version before the lookup: should the lookup itself change
    // the namespace (a key with a hostile __eq__), the entry is stale from
    // the start and never used.
    uint64_t version = compat::dict_version(ns);
    if (version != 0 && entry.version == version)
        return borrow(entry.value);

    PyObject* value = PyDict_GetItemWithError(ns, name);
    if (value != nullptr) {
        entry = {version, value};
        return borrow(value);
    }
    if (PyErr_Occurred())
        return {};
    Ref found = getattr(state.builtins, name);
    if (!found && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        raise_format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return found;
}

// ---------------------------------------------------------------------------
// Result checks and traceback entries

void raise_format(PyObject* type, const char* format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    Ref message = steal(PyUnicode_FromFormatV(format, args));
    va_end(args);
    if (message)
        PyErr_SetObject(type, message.get());
}

bool check_str_or_none(PyObject* value) noexcept
{
    if (PyUnicode_CheckExact(value) || value == Py_None)
        return true;
    raise_format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(value)->tp_name);
    return false;
}

namespace {

// Code objects of traceback entries, kept for reuse: one per (name, line).
struct CodeCacheEntry {
    const char* name;
    int line;
    PyObject* code;  // strong, kept for the life of the process
};
CodeCacheEntry code_cache[128];
int code_cache_used = 0;

constexpr const char* module_file = "norquill/utils/text";

Ref entry_code(const char* name, int line) noexcept
{
    for (int i = 0; i < code_cache_used; ++i)
        if (code_cache[i].name == name && code_cache[i].line == line)
            return borrow(code_cache[i].code);
    Ref code = steal((PyObject*)PyCode_NewEmpty(module_file, name, line));
    if (code && code_cache_used < static_cast<int>(sizeof code_cache / sizeof code_cache[0]))
        code_cache[code_cache_used++] = {name, line, Ref(code).release()};
    return code;
}

}  // namespace

void add_traceback(const char* name, int line) noexcept
{
    PyFrameObject* frame;
    {
        // Building the entry must not disturb the exception it is for; if
        // it cannot be built (no memory), the exception goes on without it.
        compat::SavedError pending;
        Ref code = entry_code(name, line);
        if (!code)
            return;
        frame = PyFrame_New(PyThreadState_Get(), (PyCodeObject*)code.get(), state.namespace_,
                            nullptr);
        if (frame == nullptr)
            return;
    }
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

// ---------------------------------------------------------------------------
// The function type

namespace {

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* globals;
    PyObject* dict;
    PyObject* code;
};

PyTypeObject* function_type = nullptr;  // strong, kept for the process

// Values the binding layer supplies for omitted second parameters; they do
// not come from __defaults__, which only reports them.
PyObject* default_value(Default which) noexcept
{
    static PyObject* two = nullptr;
    switch (which) {
    case Default::int_two:
        if (two == nullptr)
            two = PyLong_FromLong(2);
        return two;
    case Default::gpt_4o:
        return str.gpt_4o;
    case Default::none_value:
        break;
    }
    return Py_None;
}

constexpr const char* subclass_note =
    "This check is stricter than PEP 484 asks: it refuses instances of subclasses of "
    "built-in types, so only a plain instance of the expected type is accepted.";

void raise_count_error(const FunctionSpec& spec, Py_ssize_t given) noexcept
{
    const char* more_or_less;
    Py_ssize_t expected;
    if (spec.nparams == 1) {
        more_or_less = "exactly";
        expected = 1;
    } else if (given < 1) {
        more_or_less = "at least";
        expected = 1;
    } else {
        more_or_less = "at most";
        expected = spec.nparams;
    }
    raise_format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 spec.name, more_or_less, expected, expected == 1 ? "" : "s", given);
}

PyTypeObject* expected_type(ArgCheck check) noexcept
{
    switch (check) {
    case ArgCheck::list:
        return &PyList_Type;
    case ArgCheck::int_:
        return &PyLong_Type;
    case ArgCheck::str:
    case ArgCheck::str_or_none:
        break;
    }
    return &PyUnicode_Type;
}

bool passes(ArgCheck check, PyObject* value) noexcept
{
    switch (check) {
    case ArgCheck::str:
        return PyUnicode_CheckExact(value);
    case ArgCheck::str_or_none:
        return PyUnicode_CheckExact(value) || value == Py_None;
    case ArgCheck::list:
        return PyList_CheckExact(value);
    case ArgCheck::int_:
        return PyLong_CheckExact(value);
    }
    return false;
}

void raise_arg_type(const ParamSpec& param, PyObject* value) noexcept
{
    PyTypeObject* expected = expected_type(param.check);
    // The subclass test only picks the message; it never decides the check.
    bool subclass = PyType_IsSubtype(Py_TYPE(value), expected);
    raise_format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%s",
                 param.name, expected->tp_name, Py_TYPE(value)->tp_name, subclass ? ". " : "",
                 subclass ? subclass_note : "");
}

// Keyword name equality: identity, then string equality for exact strings,
// then `==` (the name's own __eq__) for instances of str subclasses.
// 1 equal, 0 not, -1 error.
int same_name(PyObject* key, PyObject* name) noexcept
{
    if (key == name)
        return 1;
    if (PyUnicode_CheckExact(key))
        return PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(name) &&
               PyUnicode_Compare(key, name) == 0;
    return PyObject_RichCompareBool(key, name, Py_EQ);
}

enum class Bound { ok, error_with_entry, error_without_entry };

// Binds a vectorcall to the parameters of `spec`: `values` receives borrowed
// references (or, for a converted min_length, the one held by `converted`).
Bound bind(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           PyObject** values, Ref& converted) noexcept
{
    const int nparams = spec.nparams;
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);

    // Positional count.
    if (nkw == 0 ? (nargs < 1 || nargs > nparams) : nargs > nparams) {
        raise_count_error(spec, nargs);
        return Bound::error_with_entry;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i)
        values[i] = args[i];

    // Keywords, in the order of the call.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        if (!PyUnicode_Check(key)) {
            raise_format(PyExc_TypeError, "%.200s() keywords must be strings", spec.name);
            return Bound::error_with_entry;
        }
        int matched = -1;
        for (int p = static_cast<int>(nargs); p < nparams && matched < 0; ++p) {
            int eq = same_name(key, str.*spec.params[p].interned);
            if (eq < 0)
                return Bound::error_with_entry;
            if (eq)
                matched = p;
        }
        if (matched >= 0) {
            values[matched] = value;
            continue;
        }
        for (int p = 0; p < nargs; ++p) {
            int eq = same_name(key, str.*spec.params[p].interned);
            if (eq < 0)
                return Bound::error_with_entry;
            if (eq) {
                raise_format(PyExc_TypeError,
                             "%s() got multiple values for keyword argument '%U'", spec.name,
                             key);
                return Bound::error_with_entry;
            }
        }
        raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.name,
                     key);
        return Bound::error_with_entry;
    }

    // Required parameter, then defaults.
    if (values[0] == nullptr) {
        raise_count_error(spec, nargs);
        return Bound::error_with_entry;
    }
    if (nparams == 2 && values[1] == nullptr)
        values[1] = default_value(spec.second_default);

    // min_length: any number becomes an int, as int() makes it.
    if (spec.converts_second && !PyLong_CheckExact(values[1])) {
        if (!PyNumber_Check(values[1])) {
            raise_format(PyExc_TypeError,
                         "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         spec.params[1].name, "int", Py_TYPE(values[1])->tp_name);
            return Bound::error_with_entry;
        }
        converted = steal(PyNumber_Long(values[1]));
        if (!converted)
            return Bound::error_with_entry;
        values[1] = converted.get();
    }

    // Exact types, in parameter order.
    for (int p = 0; p < nparams; ++p) {
        if (!passes(spec.params[p].check, values[p])) {
            raise_arg_type(spec.params[p], values[p]);
            return Bound::error_without_entry;
        }
    }
    return Bound::ok;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept
{
    const FunctionSpec& spec = *reinterpret_cast<Function*>(self)->spec;
    PyObject* values[2] = {nullptr, nullptr};
    Ref converted;
    switch (bind(spec, args, PyVectorcall_NARGS(nargsf), kwnames, values, converted)) {
    case Bound::ok:
        break;
    case Bound::error_with_entry:
        add_traceback(spec.entry_name, spec.line);
        return nullptr;
    case Bound::error_without_entry:
        return nullptr;
    }
    // Rebound globals can make the functions call each other without any
    // Python frame in between; the recursion limit still applies.
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        add_traceback(spec.entry_name, spec.line);
        return nullptr;
    }
    PyObject* result = run_body(spec, values);
    Py_LeaveRecursiveCall();
    return result;
}

// --- attributes ------------------------------------------------------------

Function* as_function(PyObject* self) noexcept { return reinterpret_cast<Function*>(self); }

// The writable attributes, as a Python function has them: what each accepts,
// what deleting it does and the message of a refused value.
enum class Unset : unsigned char {
    refused,       // deleting is refused like a wrong value
    becomes_none,  // deleting stores None; None is accepted
    clears,        // deleting or None empties the slot (read back as a new {})
};

struct Slot {
    const char* name;
    size_t offset;
    int (*accepts)(PyObject*);
    const char* kind;  // for "... must be set to a <kind> object"
    Unset unset;
};

int is_str(PyObject* v) { return PyUnicode_Check(v); }
int is_tuple(PyObject* v) { return PyTuple_Check(v); }
int is_dict(PyObject* v) { return PyDict_Check(v); }
int is_code(PyObject* v) { return PyCode_Check(v); }

const Slot name_slot{"__name__", offsetof(Function, name), is_str, "string", Unset::refused};
const Slot qualname_slot{"__qualname__", offsetof(Function, qualname), is_str, "string",
                         Unset::refused};
const Slot defaults_slot{"__defaults__", offsetof(Function, defaults), is_tuple, "tuple",
                         Unset::becomes_none};
const Slot kwdefaults_slot{"__kwdefaults__", offsetof(Function, kwdefaults), is_dict, "dict",
                           Unset::becomes_none};
const Slot annotations_slot{"__annotations__", offsetof(Function, annotations), is_dict, "dict",
                            Unset::clears};
const Slot code_slot{"__code__", offsetof(Function, code), is_code, "code", Unset::refused};

PyObject*& field(PyObject* self, const Slot& slot) noexcept
{
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + slot.offset);
}

PyObject* get_slot(PyObject* self, void* closure) noexcept
{
    const Slot& slot = *static_cast<const Slot*>(closure);
    PyObject*& value = field(self, slot);
    if (value == nullptr && slot.unset == Unset::clears) {  // read back as a new {}
        value = PyDict_New();
        if (value == nullptr)
            return nullptr;
    }
    return Py_NewRef(value);
}

int set_slot(PyObject* self, PyObject* value, void* closure) noexcept
{
    const Slot& slot = *static_cast<const Slot*>(closure);
    if (value == nullptr && slot.unset == Unset::becomes_none)
        value = Py_None;
    else if (value == Py_None && slot.unset == Unset::clears)
        value = nullptr;
    bool accepted = value == nullptr ? slot.unset == Unset::clears
                                     : (value == Py_None && slot.unset == Unset::becomes_none) ||
                                           slot.accepts(value);
    if (!accepted) {
        raise_format(PyExc_TypeError, "%s must be set to a %s object", slot.name, slot.kind);
        return -1;
    }
    Py_XSETREF(field(self, slot), Py_XNewRef(value));
    return 0;
}

void* closure(const Slot& slot) noexcept { return const_cast<Slot*>(&slot); }

PyGetSetDef function_getset[] = {
    {"__name__", get_slot, set_slot, nullptr, closure(name_slot)},
    {"__qualname__", get_slot, set_slot, nullptr, closure(qualname_slot)},
    {"__defaults__", get_slot, set_slot, nullptr, closure(defaults_slot)},
    {"__kwdefaults__", get_slot, set_slot, nullptr, closure(kwdefaults_slot)},
    {"__annotations__", get_slot, set_slot, nullptr, closure(annotations_slot)},
    {"__code__", get_slot, set_slot, nullptr, closure(code_slot)},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// __module__ is not in function_members: a member of that name would take
// the place of the type's own __module__ in the type's dict, and pydoc,
// stubgen and the like read type(f).__module__ as a string. The type keeps
// "norquill.utils.text" there (from its dotted name), and the instances'
// __module__ is reached from tp_getattro / tp_setattro through this member,
// which reads, writes and deletes it as a Python function's.
PyMemberDef module_member = {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr};

bool is_module_attribute(PyObject* name) noexcept
{
    return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0;
}

PyObject* function_getattro(PyObject* self, PyObject* name) noexcept
{
    if (is_module_attribute(name))
        return PyMember_GetOne(reinterpret_cast<const char*>(self), &module_member);
    return PyObject_GenericGetAttr(self, name);
}

int function_setattro(PyObject* self, PyObject* name, PyObject* value) noexcept
{
    if (is_module_attribute(name))
        return PyMember_SetOne(reinterpret_cast<char*>(self), &module_member, value);
    return PyObject_GenericSetAttr(self, name, value);
}

// Found on a class, the function is the attribute itself, from the class
// and from an instance alike: it never binds the instance as a first
// argument. Having __get__ (and no __set__) also makes it a method
// descriptor, which is how inspect.isroutine, pydoc and help() know it.
PyObject* function_descr_get(PyObject* self, PyObject*, PyObject*) noexcept
{
    return Py_NewRef(self);
}

// Pickling by reference: the function is found again as the attribute of
// its __module__ named by its __qualname__.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept
{
    return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* function_repr(PyObject* self) noexcept
{
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept
{
    Function* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->dict);
    Py_VISIT(f->code);
    return 0;
}

int function_clear(PyObject* self) noexcept
{
    Function* f = as_function(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->code);
    return 0;
}

void function_dealloc(PyObject* self) noexcept
{
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(function_setattro)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_type_spec = {
    "norquill.utils.text.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// The code object behind __code__: never run, but shaped like a Python
// function's so that inspect reads the parameters from it.
Ref make_code(const FunctionSpec& spec) noexcept
{
    Py_ssize_t nlocals = 0;
    while (spec.locals[nlocals] != nullptr)
        ++nlocals;
    Ref varnames = steal(PyTuple_New(spec.nparams + nlocals));
    if (!varnames)
        return {};
    for (int p = 0; p < spec.nparams; ++p)
        PyTuple_SET_ITEM(varnames.get(), p, Py_NewRef(str.*spec.params[p].interned));
    for (Py_ssize_t i = 0; i < nlocals; ++i) {
        PyObject* local = PyUnicode_InternFromString(spec.locals[i]);
        if (local == nullptr)
            return {};
        PyTuple_SET_ITEM(varnames.get(), spec.nparams + i, local);
    }
    return compat::new_function_code(module_file, spec.name, spec.line, spec.nparams,
                                     varnames.get());
}

Ref make_annotations(const FunctionSpec& spec) noexcept
{
    Ref annotations = steal(PyDict_New());
    if (!annotations)
        return {};
    for (int i = 0; i <= spec.nparams; ++i) {
        Ref key = i < spec.nparams ? borrow(str.*spec.params[i].interned)
                                   : steal(PyUnicode_InternFromString("return"));
        Ref value = steal(PyUnicode_FromString(spec.annotations[i]));
        if (!key || !value || PyDict_SetItem(annotations.get(), key.get(), value.get()) < 0)
            return {};
    }
    return annotations;
}

}  // namespace

int function_type_init() noexcept
{
    if (default_value(Default::int_two) == nullptr)
        return -1;
    if (function_type == nullptr)
        function_type = (PyTypeObject*)PyType_FromSpec(&function_type_spec);
    return function_type == nullptr ? -1 : 0;
}

Ref make_function(const FunctionSpec& spec, PyObject* globals) noexcept
{
    Ref name = steal(PyUnicode_InternFromString(spec.name));
    Ref module = steal(PyUnicode_FromString("norquill.utils.text"));
    Ref doc = steal(PyUnicode_FromString(spec.doc));
    Ref defaults = spec.nparams == 1
                       ? borrow(Py_None)
                       : steal(PyTuple_Pack(1, default_value(spec.second_default)));
    Ref annotations = make_annotations(spec);
    Ref code = make_code(spec);
    if (!name || !module || !doc || !defaults || !annotations || !code)
        return {};
    Function* f = PyObject_GC_New(Function, function_type);
    if (f == nullptr)
        return {};
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    f->name = Py_NewRef(name.get());
    f->qualname = name.release();
    f->module = module.release();
    f->doc = doc.release();
    f->defaults = defaults.release();
    f->kwdefaults = Py_NewRef(Py_None);
    f->annotations = annotations.release();
    f->globals = Py_NewRef(globals);
    f->dict = nullptr;
    f->code = code.release();
    PyObject_GC_Track(f);
    return steal(reinterpret_cast<PyObject*>(f));
}

bool is_function(PyObject* obj, const FunctionSpec& spec) noexcept
{
    return Py_TYPE(obj) == function_type && as_function(obj)->spec == &spec;
}

PyObject* run_body(const FunctionSpec& spec, PyObject* const* args) noexcept
{
    int line = spec.line;
    PyObject* result = spec.body(args, line);
    if (result == nullptr) {
        if (!PyErr_Occurred())
            raise_format(PyExc_SystemError, "%s() failed without an exception", spec.name);
        add_traceback(spec.entry_name, line);
    }
    return result;
}

}  // namespace nq
