// The function type and its binder: every Python call of the six functions
// enters function_vectorcall, which binds positional and keyword arguments
// to parameters, supplies the fixed defaults, converts `min_length`, checks
// exact argument types and runs the body.
#include "function/binding.h"

#include "shared/compat.h"
#include "shared/errors.h"
#include "shared/interned.h"
#include "shared/state.h"
#include "shared/thread_caches.h"
#include "shared/traceback.h"

#include <structmember.h>

#include <cstddef>

namespace nq {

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

// Values the binder supplies for omitted second parameters; they do not
// come from __defaults__, which only reports them.
PyObject* default_value(Default which) noexcept
{
    switch (which) {
    case Default::min_length:
        return state.default_min_length;
    case Default::model:
        return interned.default_model;
    case Default::base_dir:
    case Default::no_second:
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

// How binding ended. A refusal by the exact type checks carries no traceback
// entry of the function: like an argument-clinic type check, it rejects the
// call before the function is entered, so the traceback ends at the caller.
// Every other binding error is raised from inside the function and gets its
// entry (at the line of the def).
enum class Bound { ok, error_with_entry, type_refused };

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
            int eq = same_name(key, interned.*spec.params[p].interned_name);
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
            int eq = same_name(key, interned.*spec.params[p].interned_name);
            if (eq < 0)
                return Bound::error_with_entry;
            if (eq) {
                raise_format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             spec.name, key);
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
            return Bound::type_refused;
        }
    }
    return Bound::ok;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept
{
    const FunctionSpec& spec = *reinterpret_cast<Function*>(self)->spec;
    [[maybe_unused]] CallScope scope;
    PyObject* values[2] = {nullptr, nullptr};
    Ref converted;
    switch (bind(spec, args, PyVectorcall_NARGS(nargsf), kwnames, values, converted)) {
    case Bound::ok:
        break;
    case Bound::error_with_entry:
        add_traceback(spec.entry_name, spec.line);
        return nullptr;
    case Bound::type_refused:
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

// The entry of functions with a shortcut: the shortcut first, for calls
// without keywords; the binder for everything it leaves.
PyObject* fast_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames) noexcept
{
    const FunctionSpec& spec = *reinterpret_cast<Function*>(self)->spec;
    [[maybe_unused]] CallScope scope;
    if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
        PyObject* result;
        int line = spec.line;
        if (spec.fast(args, PyVectorcall_NARGS(nargsf), result, line)) {
            if (result == nullptr) {
                if (!PyErr_Occurred())
                    raise_format(PyExc_SystemError, "%s() failed without an exception", spec.name);
                add_traceback(spec.entry_name, line);
            }
            return result;
        }
    }
    return function_vectorcall(self, args, nargsf, kwnames);
}

// --- attributes ------------------------------------------------------------

Function* as_function(PyObject* self) noexcept { return reinterpret_cast<Function*>(self); }

// The writable attributes, as a Python function has them: what each accepts,
// what deleting it does and the message of a refused value.
//
// Any thread may read or replace them while others call the function or
// read them too: a getter takes its reference, and a setter swaps the
// field, inside the function object's critical section, so no getter can
// take a reference to a value that a setter has already let go of (the
// old value is released after the section, since its release may run
// code). The calls never read these fields: the binder goes by the spec.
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
int is_any(PyObject*) { return 1; }

const Slot name_slot{.name = "__name__",
                     .offset = offsetof(Function, name),
                     .accepts = is_str,
                     .kind = "string",
                     .unset = Unset::refused};
const Slot qualname_slot{.name = "__qualname__",
                         .offset = offsetof(Function, qualname),
                         .accepts = is_str,
                         .kind = "string",
                         .unset = Unset::refused};
const Slot defaults_slot{.name = "__defaults__",
                         .offset = offsetof(Function, defaults),
                         .accepts = is_tuple,
                         .kind = "tuple",
                         .unset = Unset::becomes_none};
const Slot kwdefaults_slot{.name = "__kwdefaults__",
                           .offset = offsetof(Function, kwdefaults),
                           .accepts = is_dict,
                           .kind = "dict",
                           .unset = Unset::becomes_none};
const Slot annotations_slot{.name = "__annotations__",
                            .offset = offsetof(Function, annotations),
                            .accepts = is_dict,
                            .kind = "dict",
                            .unset = Unset::clears};
const Slot code_slot{.name = "__code__",
                     .offset = offsetof(Function, code),
                     .accepts = is_code,
                     .kind = "code",
                     .unset = Unset::refused};
// __doc__ and __module__ take anything, as a Python function's do, and
// read None once deleted.
const Slot doc_slot{.name = "__doc__",
                    .offset = offsetof(Function, doc),
                    .accepts = is_any,
                    .kind = "",
                    .unset = Unset::becomes_none};
const Slot module_slot{.name = "__module__",
                       .offset = offsetof(Function, module),
                       .accepts = is_any,
                       .kind = "",
                       .unset = Unset::becomes_none};

PyObject*& field(PyObject* self, const Slot& slot) noexcept
{
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + slot.offset);
}

PyObject* get_slot(PyObject* self, void* closure) noexcept
{
    const Slot& slot = *static_cast<const Slot*>(closure);
    compat::CriticalSection section(self);
    PyObject*& value = field(self, slot);
    if (value == nullptr) {
        if (slot.unset != Unset::clears)
            return Py_NewRef(Py_None);
        value = PyDict_New();  // read back as a new {}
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
    PyObject* old;
    {
        compat::CriticalSection section(self);
        old = field(self, slot);
        field(self, slot) = Py_XNewRef(value);
    }
    Py_XDECREF(old);
    return 0;
}

// A slot attribute: get_slot and set_slot driven by its Slot record.
constexpr PyGetSetDef slot_attribute(const Slot& slot) noexcept
{
    return {.name = slot.name,
            .get = get_slot,
            .set = set_slot,
            .doc = nullptr,
            .closure = const_cast<Slot*>(&slot)};
}

// The instance dict, made if there is none yet, as a new reference taken
// under the object's lock: what __dict__ gives on free-threaded builds,
// and what the generic lookup is handed there (compat::hands_instance_dict;
// portable builds have only the interpreter's own lookup, which loads the
// pointer itself).
Ref instance_dict(PyObject* self) noexcept
{
    Function* f = as_function(self);
    compat::CriticalSection section(self);
    if (f->dict == nullptr) {
        f->dict = PyDict_New();
        if (f->dict == nullptr)
            return {};
    }
    return borrow(f->dict);
}

PyObject* get_dict(PyObject* self, void*) noexcept { return instance_dict(self).release(); }

// PyObject_GenericSetDict, with the swap under the object's lock and the
// old dict released after it, as set_slot does.
int set_dict(PyObject* self, PyObject* value, void*) noexcept
{
    if (value == nullptr) {
        raise_format(PyExc_TypeError, "cannot delete __dict__");
        return -1;
    }
    if (!PyDict_Check(value)) {
        raise_format(PyExc_TypeError, "__dict__ must be set to a dictionary, not a '%.200s'",
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    Function* f = as_function(self);
    PyObject* old;
    {
        compat::CriticalSection section(self);
        old = f->dict;
        f->dict = Py_NewRef(value);
    }
    Py_XDECREF(old);
    return 0;
}

PyGetSetDef function_getset[] = {
    slot_attribute(name_slot),
    slot_attribute(qualname_slot),
    slot_attribute(defaults_slot),
    slot_attribute(kwdefaults_slot),
    slot_attribute(annotations_slot),
    slot_attribute(code_slot),
    slot_attribute(doc_slot),
    {.name = "__dict__",
     .get = compat::free_threaded ? get_dict : PyObject_GenericGetDict,
     .set = compat::free_threaded ? set_dict : PyObject_GenericSetDict,
     .doc = nullptr,
     .closure = nullptr},
    {.name = nullptr, .get = nullptr, .set = nullptr, .doc = nullptr, .closure = nullptr},
};

// A member attribute read straight from the Function record; none of them
// changes after the function is made.
constexpr PyMemberDef member(const char* name, int type, Py_ssize_t offset, int flags) noexcept
{
    return {.name = name, .type = type, .offset = offset, .flags = flags, .doc = nullptr};
}

PyMemberDef function_members[] = {
    member("__globals__", T_OBJECT, offsetof(Function, globals), READONLY),
    member("__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY),
    member("__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY),
    member(nullptr, 0, 0, 0),
};

// __module__ is not among the type's attributes: one of that name would
// take the place of the type's own __module__ in the type's dict, and pydoc,
// stubgen and the like read type(f).__module__ as a string. The type keeps
// "norquill.utils.text" there (from its dotted name), and the instances'
// __module__ is reached from tp_getattro / tp_setattro through module_slot,
// which reads, writes and deletes it as a Python function's.
bool is_module_attribute(PyObject* name) noexcept
{
    return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0;
}

PyObject* function_getattro(PyObject* self, PyObject* name) noexcept
{
    if (is_module_attribute(name))
        return get_slot(self, const_cast<Slot*>(&module_slot));
    if constexpr (compat::hands_instance_dict) {
        Ref dict = instance_dict(self);
        return dict ? compat::generic_getattr(self, name, dict.get()) : nullptr;
    }
    return PyObject_GenericGetAttr(self, name);
}

int function_setattro(PyObject* self, PyObject* name, PyObject* value) noexcept
{
    if (is_module_attribute(name))
        return set_slot(self, value, const_cast<Slot*>(&module_slot));
    if constexpr (compat::hands_instance_dict) {
        Ref dict = instance_dict(self);
        return dict ? compat::generic_setattr(self, name, value, dict.get()) : -1;
    }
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
    return get_slot(self, const_cast<Slot*>(&qualname_slot));
}

PyMethodDef function_methods[] = {
    {.ml_name = "__reduce__",
     .ml_meth = function_reduce,
     .ml_flags = METH_NOARGS,
     .ml_doc = nullptr},
    {.ml_name = nullptr, .ml_meth = nullptr, .ml_flags = 0, .ml_doc = nullptr},
};

PyObject* function_repr(PyObject* self) noexcept
{
    Ref qualname = steal(get_slot(self, const_cast<Slot*>(&qualname_slot)));
    return qualname ? PyUnicode_FromFormat("<function %U at %p>", qualname.get(), self) : nullptr;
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

template <typename T>
PyType_Slot type_slot(int slot, T* pfunc) noexcept
{
    return {.slot = slot, .pfunc = reinterpret_cast<void*>(pfunc)};
}

PyType_Slot function_slots[] = {
    type_slot(Py_tp_dealloc, function_dealloc),   type_slot(Py_tp_traverse, function_traverse),
    type_slot(Py_tp_clear, function_clear),       type_slot(Py_tp_repr, function_repr),
    type_slot(Py_tp_call, PyVectorcall_Call),     type_slot(Py_tp_getattro, function_getattro),
    type_slot(Py_tp_setattro, function_setattro), type_slot(Py_tp_descr_get, function_descr_get),
    type_slot(Py_tp_getset, function_getset),     type_slot(Py_tp_members, function_members),
    type_slot(Py_tp_methods, function_methods),   {.slot = 0, .pfunc = nullptr},
};

PyType_Spec function_type_spec = {
    .name = "norquill.utils.text.function",
    .basicsize = sizeof(Function),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
             Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = function_slots,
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
        PyTuple_SET_ITEM(varnames.get(), p, Py_NewRef(interned.*spec.params[p].interned_name));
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
        Ref key = i < spec.nparams ? borrow(interned.*spec.params[i].interned_name)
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
    if (state.default_min_length == nullptr)
        state.default_min_length = PyLong_FromLong(2);
    if (state.default_min_length == nullptr)
        return -1;
    if (state.function_type == nullptr)
        state.function_type = (PyTypeObject*)PyType_FromSpec(&function_type_spec);
    return state.function_type == nullptr ? -1 : 0;
}

Ref make_function(const FunctionSpec& spec, PyObject* globals) noexcept
{
    Ref name = steal(PyUnicode_InternFromString(spec.name));
    Ref module = steal(PyUnicode_FromString("norquill.utils.text"));
    Ref doc = steal(PyUnicode_FromString(spec.doc));
    Ref defaults = spec.nparams == 1 ? borrow(Py_None)
                                     : steal(PyTuple_Pack(1, default_value(spec.second_default)));
    Ref annotations = make_annotations(spec);
    Ref code = make_code(spec);
    if (!name || !module || !doc || !defaults || !annotations || !code)
        return {};
    Function* f = PyObject_GC_New(Function, state.function_type);
    if (f == nullptr)
        return {};
    f->vectorcall = spec.fast != nullptr ? fast_vectorcall : function_vectorcall;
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
    return Py_TYPE(obj) == state.function_type && as_function(obj)->spec == &spec;
}

PyObject* run_guarded(const FunctionSpec& spec, PyObject* const* args, int& line) noexcept
{
    if (Py_EnterRecursiveCall(" while calling a Python object"))
        return nullptr;
    PyObject* result = spec.body(args, line);
    Py_LeaveRecursiveCall();
    return result;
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
