// Recognising the objects the module body created; see trusted.h.
#include "normalise/trusted.h"

#include "normalise/plurals.h"
#include "shared/compat.h"
#include "shared/globals.h"
#include "shared/interned.h"
#include "shared/state.h"

#include <cstring>
#include <iterator>

namespace nq {

void trust_pattern(PyObject* pattern) noexcept
{
    compat::SavedError keep;  // the checks never disturb the import
    Trusted& trusted = state.trusted;
    Py_CLEAR(trusted.pattern);
    PyTypeObject* type = Py_TYPE(pattern);
    // re.Pattern cannot be subclassed or changed; its pattern text and flags
    // fix what sub() does.
    if (std::strcmp(type->tp_name, "re.Pattern") != 0 ||
        !PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE))
        return;
    Ref text = getattr(pattern, interned.pattern);
    Ref flags = getattr(pattern, interned.flags);
    if (!text || !flags || !PyUnicode_CheckExact(text.get()) || !PyLong_CheckExact(flags.get()))
        return;
    constexpr long unicode_flag = 32;  // re.UNICODE, the default of str patterns
    if (PyUnicode_Compare(text.get(), interned.edge_pattern) != 0 ||
        PyLong_AsLong(flags.get()) != unicode_flag)
        return;
    trusted.pattern = Py_NewRef(pattern);
}

void trust_unicodedata() noexcept
{
    compat::SavedError keep;
    Trusted& trusted = state.trusted;
    Py_CLEAR(trusted.unicodedata);
    Py_CLEAR(trusted.normalize);
    Py_CLEAR(trusted.category);
    Py_CLEAR(trusted.combining);
    PyObject* module = PyDict_GetItemWithError(state.namespace_, interned.unicodedata);
    if (module == nullptr || !Py_IS_TYPE(module, &PyModule_Type))
        return;
    PyModuleDef* def = PyModule_GetDef(module);
    if (def == nullptr || def->m_name == nullptr || std::strcmp(def->m_name, "unicodedata") != 0)
        return;
    PyObject* dict = PyModule_GetDict(module);
    auto genuine = [&](PyObject* name, const char* c_name) -> PyObject* {
        PyObject* f = PyDict_GetItemWithError(dict, name);
        if (!compat::is_builtin_named(f, c_name) || PyCFunction_GetSelf(f) != module)
            return nullptr;
        return f;
    };
    PyObject* normalize = genuine(interned.normalize, "normalize");
    PyObject* category = genuine(interned.category, "category");
    if (normalize == nullptr || category == nullptr)
        return;
    trusted.unicodedata = Py_NewRef(module);
    trusted.unicodedata_version.store(0);
    compat::watch_dict(dict, compat::Watched::unicodedata);
    trusted.normalize = Py_NewRef(normalize);
    trusted.category = Py_NewRef(category);
    // Only the per-character tables need this one; without it they stay off.
    Ref combining_name = steal(PyUnicode_InternFromString("combining"));
    PyObject* combining = combining_name ? genuine(combining_name.get(), "combining") : nullptr;
    trusted.combining = Py_XNewRef(combining);
}

bool unicodedata_is_trusted(PyObject* module) noexcept
{
    Trusted& trusted = state.trusted;
    // The plain steps read the global once for the decomposition and once
    // for every character; the fast path reads it once, which only counts
    // when a read cannot run anybody's code.
    if (module != trusted.unicodedata || !Py_IS_TYPE(module, &PyModule_Type) ||
        !global_read_is_silent(Global::unicodedata))
        return false;
    PyObject* dict = PyModule_GetDict(module);
    uint64_t version = compat::dict_version(dict, compat::Watched::unicodedata);
    if (version != 0 && version == trusted.unicodedata_version.load())
        return true;
    // The version and what it stands for are read in the dict's critical
    // section: a writer moves the version (inside that lock) before it makes
    // its change, so read outside, a new version could be paired with the
    // old functions for good. The found functions are only compared with
    // the ones the module holds, never used, so borrowed reads serve; a key
    // of anybody's class that runs code while compared lets go of the lock,
    // and then a version that moved meanwhile is not kept.
    compat::CriticalSection section(dict);
    version = compat::dict_version(dict, compat::Watched::unicodedata);
    bool genuine = PyDict_GetItemWithError(dict, interned.normalize) == trusted.normalize &&
                   PyDict_GetItemWithError(dict, interned.category) == trusted.category;
    if (genuine && version != 0 &&
        compat::dict_version(dict, compat::Watched::unicodedata) == version)
        trusted.unicodedata_version.store(version);
    return genuine;
}

void trust_irregular_plurals(PyObject* table) noexcept
{
    Trusted& trusted = state.trusted;
    Py_CLEAR(trusted.irregular_plurals);
    trusted.irregular_plurals_version.store(0);
    if (!PyDict_CheckExact(table))
        return;
    compat::watch_dict(table, compat::Watched::irregular_plurals);
    uint64_t version = compat::dict_version(table, compat::Watched::irregular_plurals);
    trusted.irregular_plurals_version.store(version);
    if (version != 0)
        trusted.irregular_plurals = Py_NewRef(table);
}

bool retrust_irregular_plurals(PyObject* table) noexcept
{
    Trusted& trusted = state.trusted;
    if (table != trusted.irregular_plurals || trusted.irregular_plurals_version.load() == 0)
        return false;
    // The version and the keys are read in one critical section of the
    // dict, as unicodedata_is_trusted() reads its functions: the keys are
    // only read (no key is compared, no code runs), so the lock is held
    // throughout and the walk sees the dict of exactly that version.
    compat::CriticalSection section(table);
    uint64_t version = compat::dict_version(table, compat::Watched::irregular_plurals);
    if (version == 0 ||
        PyDict_GET_SIZE(table) != static_cast<Py_ssize_t>(std::size(body_plural_keys)))
        return false;
    // Five distinct keys, each one of the body's five, are the body's five.
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(table, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || !compat::is_ready(key))
            return false;
        int kind = PyUnicode_KIND(key);
        const void* data = PyUnicode_DATA(key);
        if (!is_body_plural_key(PyUnicode_GET_LENGTH(key),
                                [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); }))
            return false;
    }
    trusted.irregular_plurals_version.store(version);
    return true;
}

}  // namespace nq
