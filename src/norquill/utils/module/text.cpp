// norquill.utils.text: the loadable module. Entry point, module definition,
// the create and exec steps of multi-phase initialisation, and the module
// body that builds the namespace every function reads at call time.
#include "function/binding.h"
#include "normalise/trusted.h"
#include "paths/realpath_guard.h"
#include "shared/compat.h"
#include "shared/errors.h"
#include "shared/globals.h"
#include "shared/interned.h"
#include "shared/state.h"
#include "shared/traceback.h"
#include "tokens/tiktoken_guard.h"

#include <cstdint>
#include <cstdlib>

namespace nq {

namespace {

constexpr const char* module_name = "norquill.utils.text";
constexpr const char* init_entry = "init norquill.utils.text";

// --- create step -----------------------------------------------------------

// Copies spec.<from> into the namespace as <to>; a missing attribute is
// skipped, and so is None where `skip_none`.
int copy_spec_attr(PyObject* spec, PyObject* dict, const char* from, const char* to,
                   bool skip_none) noexcept
{
    Ref value = steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return -1;
        PyErr_Clear();
        return 0;
    }
    if (skip_none && value.get() == Py_None)
        return 0;
    return PyDict_SetItemString(dict, to, value.get());
}

PyObject* text_create(PyObject* spec, PyModuleDef*) noexcept
{
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1)
        return nullptr;
    if (state.interpreter_id == -1) {
        state.interpreter_id = id;
    } else if (state.interpreter_id != id) {
        raise_format(PyExc_ImportError,
                     "Interpreter change detected - this module can only be loaded into one "
                     "interpreter per process.");
        return nullptr;
    }
    // Imported before: hand out the same module, namespace untouched.
    if (state.module != nullptr)
        return Py_NewRef(state.module);

    Ref name = steal(PyObject_GetAttrString(spec, "name"));
    if (!name)
        return nullptr;
    Ref module = steal(PyModule_NewObject(name.get()));
    if (!module)
        return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());  // borrowed
    if (copy_spec_attr(spec, dict, "loader", "__loader__", false) < 0 ||
        copy_spec_attr(spec, dict, "origin", "__file__", false) < 0 ||
        copy_spec_attr(spec, dict, "parent", "__package__", false) < 0 ||
        copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", true) < 0)
        return nullptr;
    return module.release();
}

// --- exec step: the module body ----------------------------------------------

int bind_name(PyObject* name, PyObject* value) noexcept
{
    return PyDict_SetItem(state.namespace_, name, value);
}

// import <name>, absolute, through the import machinery itself.
Ref import_module(PyObject* name, PyObject* fromlist = nullptr) noexcept
{
    return steal(PyImport_ImportModuleLevelObject(name, state.namespace_, nullptr, fromlist, 0));
}

int import_and_bind(PyObject* name) noexcept
{
    Ref module = import_module(name);
    return module ? bind_name(name, module.get()) : -1;
}

// from typing import List, Set, Optional
int import_typing_names() noexcept
{
    PyObject* names[] = {interned.List, interned.Set, interned.Optional};
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    Ref typing = borrow(PyDict_GetItemWithError(modules, interned.typing));
    if (!typing && PyErr_Occurred())
        return -1;
    bool complete = bool(typing);
    for (PyObject* name : names) {
        if (!complete)
            break;
        int has = PyObject_HasAttr(typing.get(), name);  // never raises
        complete = has == 1;
    }
    if (!complete) {
        Ref fromlist = steal(PyList_New(3));
        if (!fromlist)
            return -1;
        for (int i = 0; i < 3; ++i)
            PyList_SET_ITEM(fromlist.get(), i, Py_NewRef(names[i]));
        typing = import_module(interned.typing, fromlist.get());
        if (!typing)
            return -1;
    }
    for (PyObject* name : names) {
        Ref value = getattr(typing.get(), name);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError))
                return -1;
            PyErr_Clear();
            // A submodule of that name that is already imported will do.
            Ref package = getattr(typing.get(), interned.dunder_name);
            if (!package)
                return -1;
            Ref full = steal(PyUnicode_FromFormat("%S.%U", package.get(), name));
            if (!full)
                return -1;
            value = borrow(PyDict_GetItemWithError(modules, full.get()));
            if (!value) {
                if (!PyErr_Occurred())
                    raise_format(PyExc_ImportError, "cannot import name %S", name);
                return -1;
            }
        }
        if (bind_name(name, value.get()) < 0)
            return -1;
    }
    return 0;
}

// _EDGE_PUNCTUATION = re.compile(pattern)
int compile_edge_punctuation() noexcept
{
    Ref re = load_global(Global::re);
    if (!re)
        return -1;
    Ref compile = getattr(re.get(), interned.compile);
    if (!compile)
        return -1;
    Ref pattern = call(compile.get(), interned.edge_pattern);
    if (!pattern || bind_name(interned.edge_punctuation, pattern.get()) < 0)
        return -1;
    trust_pattern(pattern.get());
    return 0;
}

// try: import tiktoken; _HAS_TIKTOKEN = True
// except ImportError: _HAS_TIKTOKEN = False
int import_tiktoken() noexcept
{
    compat::HandledException outer;  // what the importer was handling
    Ref tiktoken = import_module(interned.tiktoken);
    if (tiktoken) {
        if (bind_name(interned.tiktoken, tiktoken.get()) < 0)
            return -1;
        trust_tiktoken(tiktoken.get());
        return bind_name(interned.has_tiktoken, Py_True);
    }
    if (!PyErr_ExceptionMatches(PyExc_ImportError))
        return -1;
    PyErr_Clear();
    return bind_name(interned.has_tiktoken, Py_False);
}

int build_stop_words() noexcept
{
    static const char* const words[] = {
        // Portuguese
        "o", "a", "os", "as", "um", "uma", "de", "da", "do", "em", "na", "no", "para", "com", "por",
        "sobre", "como", "que", "quando", "onde", "porque", "e", "ou", "mas", "se", "j\u00e1",
        "mais", "menos", "muito", "pouco",
        // English
        "the", "a", "an", "and", "or", "but", "in", "on", "at", "to", "for", "of", "with", "by",
        "from", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had", "do",
        "does", "did", "will", "would", "could", "should", "may", "might", "must", "shall", "can",
        "this", "that"};
    static_assert(sizeof words / sizeof words[0] == 69);
    Ref set = steal(PySet_New(nullptr));
    if (!set)
        return -1;
    for (const char* word : words) {
        Ref item = steal(PyUnicode_FromString(word));
        if (!item || PySet_Add(set.get(), item.get()) < 0)
            return -1;
    }
    return bind_name(interned.stop_words, set.get());
}

int build_irregular_plurals() noexcept
{
    static const char* const entries[][2] = {
        {"carros", "carro"},     {"automoveis", "automovel"},  {"autom\u00f3veis", "automovel"},
        {"veiculos", "veiculo"}, {"ve\u00edculos", "veiculo"},
    };
    Ref dict = steal(PyDict_New());
    if (!dict)
        return -1;
    for (const auto& entry : entries) {
        Ref key = steal(PyUnicode_FromString(entry[0]));
        Ref value = steal(PyUnicode_FromString(entry[1]));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0)
            return -1;
        // Every thread's lookups compare the key and take the value, as a
        // plain module's constants (immortal on 3.13t) would be taken.
        compat::share_for_life(key.get());
        compat::share_for_life(value.get());
    }
    if (bind_name(interned.irregular_plurals, dict.get()) < 0)
        return -1;
    trust_irregular_plurals(dict.get());
    return 0;
}

const FunctionSpec* const function_specs[] = {
    &validate_file_path_spec, &normalize_term_spec, &normalize_items_spec,
    &extract_concepts_spec,   &count_tokens_spec,   &count_messages_tokens_spec,
};

int build_functions() noexcept
{
    for (const FunctionSpec* spec : function_specs) {
        Ref function = make_function(*spec, state.namespace_);
        if (!function || PyDict_SetItemString(state.namespace_, spec->name, function.get()) < 0)
            return -1;
        // Every thread's calls take a reference to it.
        compat::share_for_life(function.get());
    }
    return 0;
}

// __test__: the doctest sources of two docstrings, keyed by the function's
// name and the line of its def.
int add_doctest(PyObject* tests, const FunctionSpec& spec) noexcept
{
    Ref key = steal(PyUnicode_FromFormat("%s (line %d)", spec.name, spec.line));
    Ref doc = steal(PyUnicode_FromString(spec.doc));
    if (!key || !doc)
        return -1;
    return PyDict_SetItem(tests, key.get(), doc.get());
}

int build_test_dict() noexcept
{
    Ref tests = steal(PyDict_New());
    if (!tests || add_doctest(tests.get(), normalize_term_spec) < 0 ||
        add_doctest(tests.get(), extract_concepts_spec) < 0)
        return -1;
    return PyDict_SetItemString(state.namespace_, "__test__", tests.get());
}

// The statements of the module body, in order, each with the line that a
// traceback entry for its failure carries.
int run_module_body(int& line) noexcept
{
    line = 1;
    if (import_and_bind(interned.os) < 0)
        return -1;
    trust_os();
    line = 2;
    if (import_and_bind(interned.re) < 0)
        return -1;
    line = 3;
    if (import_and_bind(interned.unicodedata) < 0)
        return -1;
    trust_unicodedata();
    line = 4;
    if (import_typing_names() < 0)
        return -1;
    line = 17;
    if (compile_edge_punctuation() < 0)
        return -1;
    line = 20;
    if (import_tiktoken() < 0)
        return -1;
    line = 26;
    if (build_stop_words() < 0)
        return -1;
    line = 38;
    if (build_irregular_plurals() < 0)
        return -1;
    line = 47;
    if (build_functions() < 0)
        return -1;
    line = 1;
    return build_test_dict();
}

// Warns when the running interpreter is not the one the module was built for.
int check_version() noexcept
{
    const char* version = Py_GetVersion();
    char* end = nullptr;
    long major = std::strtol(version, &end, 10);
    long minor = (end != nullptr && *end == '.') ? std::strtol(end + 1, nullptr, 10) : -1;
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION)
        return 0;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, module_name, "does not match",
                  static_cast<int>(major), static_cast<int>(minor));
    return PyErr_WarnEx(nullptr, message, 1);
}

// sys.modules["norquill.utils.text"], when loaded under another name.
int register_module() noexcept
{
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    Ref key = steal(PyUnicode_FromString(module_name));
    if (!key)
        return -1;
    int present = PyDict_Contains(modules, key.get());
    if (present != 0)
        return present < 0 ? -1 : 0;
    return PyDict_SetItem(modules, key.get(), state.module);
}

// Adopts `module` and fills its namespace; on failure the caller drops it.
int exec_steps(PyObject* module) noexcept
{
    state.module = Py_NewRef(module);
    Py_XSETREF(state.namespace_, Py_NewRef(PyModule_GetDict(module)));
    compat::watch_dict(state.namespace_, compat::Watched::namespace_);
    reset_global_cache();
    if (interned_init() < 0 || function_type_init() < 0)
        return -1;

    // Straight from the import machinery, as the body's imports are: an
    // overridden builtins.__import__ is not consulted.
    Ref builtins = import_module(interned.builtins);
    if (!builtins || PyObject_SetAttr(module, interned.dunder_builtins, builtins.get()) < 0)
        return -1;
    Py_XSETREF(state.builtins, builtins.release());

    if (check_version() < 0)
        return -1;

    int line = 1;
    if (register_module() < 0 || run_module_body(line) < 0) {
        add_traceback(init_entry, line);
        return -1;
    }
    return 0;
}

int text_exec(PyObject* module) noexcept
{
    if (state.module != nullptr) {
        if (state.module == module)
            return 0;
        raise_format(PyExc_RuntimeError,
                     "Module 'text' has already been imported. Re-initialisation is not "
                     "supported.");
        return -1;
    }
    if (exec_steps(module) < 0) {
        // A later import starts afresh from the create step.
        Py_CLEAR(state.module);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot text_slots[] = {
    {.slot = Py_mod_create, .value = reinterpret_cast<void*>(text_create)},
    {.slot = Py_mod_exec, .value = reinterpret_cast<void*>(text_exec)},
#ifdef Py_GIL_DISABLED
    // Every cache is safe without the interpreter lock (shared/state.h), so
    // importing the module leaves a free-threaded interpreter free-threaded.
    {.slot = Py_mod_gil, .value = Py_MOD_GIL_NOT_USED},
#endif
    {.slot = 0, .value = nullptr},
};

PyModuleDef text_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "text",
    .m_doc = "\n"
             "Text processing utilities for Norquill.\n",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = text_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace nq

PyMODINIT_FUNC PyInit_text(void) { return PyModuleDef_Init(&nq::text_module); }
