// The one place where the module depends on the interpreter's version.
//
// Everything else is written against the C API common to CPython 3.10 and
// later; what differs between versions (how a raised exception is saved,
// how a namespace's changes are noticed, whether strings need readying) is
// wrapped here, and so is every detail of the interpreter's own layout that
// a fast path reads (thread states, code, function, set and dict objects,
// sys.monitoring's per-code data, type version tags).
//
// Those layouts are read only on the versions they were checked on, 3.10
// to 3.15 (known_layout). On any newer CPython, and on every version when
// the build option NORQUILL_PORTABLE is set, each detail takes the route
// through the documented C API that its comment names: slower, never
// wrong, and what a user of a CPython newer than this file gets.
#pragma once

#include "shared/object.h"

#include <cstdint>
#include <cstring>
#ifdef Py_GIL_DISABLED
#include <atomic>
#endif
#include <initializer_list>

#if defined(NORQUILL_PORTABLE) || PY_VERSION_HEX >= 0x03100000
#define NQ_KNOWN_LAYOUT 0
#else
#define NQ_KNOWN_LAYOUT 1
#endif

namespace nq::compat {

// Accesses to plain memory that threads fill while others read it without
// a lock: the blocks of a table allocated on first use, and the bytes and
// markers in them. On free-threaded builds each is one atomic access to
// that memory (std::atomic_ref); elsewhere the interpreter lock orders them
// and each is the plain access it always was, at no cost.
//
// load_acquire() pairs with store_release() and publish(): whatever the
// writer filled before publishing is seen by a reader that loaded what it
// published. load_relaxed() and store_relaxed() for values that mean
// something by themselves (a byte of flags); or_relaxed() adds flags.
template <class T>
inline T load_acquire(const T& place) noexcept
{
#ifdef Py_GIL_DISABLED
    return std::atomic_ref<T>(const_cast<T&>(place)).load(std::memory_order_acquire);
#else
    return place;
#endif
}

template <class T>
inline T load_relaxed(const T& place) noexcept
{
#ifdef Py_GIL_DISABLED
    return std::atomic_ref<T>(const_cast<T&>(place)).load(std::memory_order_relaxed);
#else
    return place;
#endif
}

template <class T>
inline void store_release(T& place, T value) noexcept
{
#ifdef Py_GIL_DISABLED
    std::atomic_ref<T>(place).store(value, std::memory_order_release);
#else
    place = value;
#endif
}

template <class T>
inline void store_relaxed(T& place, T value) noexcept
{
#ifdef Py_GIL_DISABLED
    std::atomic_ref<T>(place).store(value, std::memory_order_relaxed);
#else
    place = value;
#endif
}

// Stores `desired` if `place` still holds `expected` (a block not yet
// allocated, an entry nobody claimed); false, with `expected` set to what
// another thread stored first, otherwise.
template <class T>
inline bool publish(T& place, T& expected, T desired) noexcept
{
#ifdef Py_GIL_DISABLED
    return std::atomic_ref<T>(place).compare_exchange_strong(expected, desired,
                                                             std::memory_order_acq_rel);
#else
    if (place != expected) {
        expected = place;
        return false;
    }
    place = desired;
    return true;
#endif
}

// place |= bits; what it held before. or_release() also publishes what
// was written before it, as store_release() does.
template <class T>
inline T or_relaxed(T& place, T bits) noexcept
{
#ifdef Py_GIL_DISABLED
    return std::atomic_ref<T>(place).fetch_or(bits, std::memory_order_relaxed);
#else
    T old = place;
    place = static_cast<T>(old | bits);
    return old;
#endif
}

template <class T>
inline T or_release(T& place, T bits) noexcept
{
#ifdef Py_GIL_DISABLED
    return std::atomic_ref<T>(place).fetch_or(bits, std::memory_order_release);
#else
    return or_relaxed(place, bits);
#endif
}

// Whether this build reads the interpreter's layouts (3.10 to 3.15, not
// built portable) or only the documented C API.
inline constexpr bool known_layout = NQ_KNOWN_LAYOUT;

// Saves the exception being raised and puts it back when asked (or at scope
// exit), so that work done while an error is pending cannot clobber it.
class SavedError {
public:
    SavedError() noexcept
    {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &exc_, &tb_);
#endif
    }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;
    ~SavedError() { restore(); }

    // Any error raised since the save is dropped in favour of the saved one.
    void restore() noexcept
    {
        if (restored_)
            return;
        restored_ = true;
        PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exc_);
#else
        PyErr_Restore(type_, exc_, tb_);
#endif
    }

    // The saved exception is dropped; whatever is raised now stays.
    void discard() noexcept
    {
        if (restored_)
            return;
        restored_ = true;
#if PY_VERSION_HEX < 0x030C0000
        Py_CLEAR(type_);
        Py_CLEAR(tb_);
#endif
        Py_CLEAR(exc_);
    }

private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type_ = nullptr;
    PyObject* tb_ = nullptr;
#endif
    PyObject* exc_ = nullptr;
    bool restored_ = false;
};

// Takes the exception being raised as one normalised instance carrying its
// traceback, as an `except` clause sees it. The error indicator is cleared.
inline Ref take_exception() noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    return steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr)
        PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return steal(value);
#endif
}

// The interpreter's record of the exception being handled (what
// sys.exc_info() reports). The constructor saves it; the destructor puts the
// saved state back, as leaving a Python `except` clause or `try` does.
class HandledException {
public:
    HandledException() noexcept { PyErr_GetExcInfo(&type_, &value_, &tb_); }
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;
    ~HandledException() { PyErr_SetExcInfo(type_, value_, tb_); }

    // Marks `exc` as the exception being handled, as entering an `except`
    // clause does: errors raised from here on take it as their context.
    static void set(PyObject* exc) noexcept
    {
        PyObject* type = (PyObject*)Py_TYPE(exc);
        PyObject* tb = PyException_GetTraceback(exc);  // new reference
        Py_INCREF(type);
        Py_INCREF(exc);
        PyErr_SetExcInfo(type, exc, tb);
    }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
};

// Strings made through the legacy wide-character API may still need their
// canonical representation built before their data can be read (until 3.12).
inline int ready(PyObject* str) noexcept
{
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(str);
#else
    (void)str;
    return 0;
#endif
}

// Asks the cache for the slot of a set's table where an add of a key with
// `hash` starts probing, and for the key that slot holds when `deeper`
// (read now, so the slot should have arrived). Only reads the set: the
// table may be resized before the add, which then merely misses the cache.
// PySetObject's table and mask: read on 3.10 to 3.15; portable: no hint.
// On free-threaded builds another thread that reached the set could resize
// it and free the table at any moment: the two fields are read atomically
// and only the slot's address is prefetched, never read (a prefetch of any
// address is harmless; a read of a freed table is not).
inline void prefetch_set_slot(PyObject* set, Py_hash_t hash, bool deeper = false) noexcept
{
#if NQ_KNOWN_LAYOUT
    PySetObject* so = reinterpret_cast<PySetObject*>(set);
    setentry* table = load_relaxed(so->table);
    Py_ssize_t mask = load_relaxed(so->mask);
    setentry* entry = &table[static_cast<size_t>(hash) & static_cast<size_t>(mask)];
#ifdef Py_GIL_DISABLED
    (void)deeper;
    __builtin_prefetch(entry);
#else
    if (deeper)
        __builtin_prefetch(entry->key);
    else
        __builtin_prefetch(entry);
#endif
#else
    (void)set, (void)hash, (void)deeper;
#endif
}

// How many slots a set's table has (a power of two). PySetObject's mask:
// read on 3.10 to 3.15; portable: the smallest power of two that keeps the
// set's items at most 3/5 full, as the set's own growth does.
inline Py_ssize_t set_table_slots(PyObject* set) noexcept
{
#if NQ_KNOWN_LAYOUT
    return reinterpret_cast<PySetObject*>(set)->mask + 1;
#else
    Py_ssize_t slots = 8;
    while (PySet_GET_SIZE(set) * 5 >= slots * 3)
        slots *= 2;
    return slots;
#endif
}

// Whether a set's table can be read slot by slot (set_slot_key): its
// PySetObject layout is known (3.10 to 3.15). Portable builds cannot.
inline constexpr bool reads_set_slots = known_layout;

// What slot `slot` (below set_table_slots()) of a set's table holds, the
// caller holding the set's lock: nullptr for an empty slot, else a key, with
// the hash the set keeps of it, or the set's dummy of a deleted key (an
// object of no type a key can have). PySetObject's table: read on 3.10 to
// 3.15; portable: nothing (reads_set_slots is false there).
inline PyObject* set_slot_key(PyObject* set, Py_ssize_t slot, Py_hash_t& hash) noexcept
{
#if NQ_KNOWN_LAYOUT
    const setentry& entry = reinterpret_cast<PySetObject*>(set)->table[slot];
    hash = entry.hash;
    return entry.key;
#else
    (void)set, (void)slot;
    hash = -1;
    return nullptr;
#endif
}

// Whether a str's data can be read as it is (ready() would do nothing).
inline bool is_ready(PyObject* str) noexcept
{
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_IS_READY(str);
#else
    (void)str;
    return true;
#endif
}

// A code object shaped like a Python function's (argument count, variable
// names), never run. Built directly where the layout is known rather than
// through code.replace(), which can report an exhausted memory as a
// SystemError; the portable route has only replace() to go by.
// The constructor's arguments are read from an empty code object of the
// same file and name: PyCode_NewWithPosOnlyArgs (3.10, 3.11) and
// PyUnstable_Code_NewWithPosOnlyArgs (3.12 to 3.15) with the code object's
// fields; portable: the empty code's replace(), through its attributes.
inline Ref new_function_code(const char* filename, const char* name, int firstlineno, int argcount,
                             PyObject* varnames) noexcept
{
    Ref empty = steal((PyObject*)PyCode_NewEmpty(filename, name, firstlineno));
    if (!empty)
        return {};
#if !NQ_KNOWN_LAYOUT
    Ref replace = steal(PyObject_GetAttrString(empty.get(), "replace"));
    Ref args = steal(PyTuple_New(0));
    Ref kwargs =
        steal(Py_BuildValue("{s:i,s:i,s:O}", "co_argcount", argcount, "co_nlocals",
                            static_cast<int>(PyTuple_GET_SIZE(varnames)), "co_varnames", varnames));
    if (!replace || !args || !kwargs)
        return {};
    Ref code = steal(PyObject_Call(replace.get(), args.get(), kwargs.get()));
    if (code && !PyCode_Check(code.get())) {
        PyErr_SetString(PyExc_TypeError, "code.replace() gave no code object");
        return {};
    }
    return code;
#else
    PyCodeObject* shape = (PyCodeObject*)empty.get();
    int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
#if PY_VERSION_HEX >= 0x030B0000
    Ref bytecode = steal(PyCode_GetCode(shape));
    if (!bytecode)
        return {};
#if PY_VERSION_HEX >= 0x030C0000
#define NQ_CODE_NEW PyUnstable_Code_NewWithPosOnlyArgs
#else
#define NQ_CODE_NEW PyCode_NewWithPosOnlyArgs
#endif
    PyObject* code = (PyObject*)NQ_CODE_NEW(
        argcount, 0, 0, nlocals, shape->co_stacksize, 0, bytecode.get(), shape->co_consts,
        shape->co_names, varnames, shape->co_names, shape->co_names, shape->co_filename,
        shape->co_name, shape->co_qualname, firstlineno, shape->co_linetable,
        shape->co_exceptiontable);
#undef NQ_CODE_NEW
#else
    PyObject* code = (PyObject*)PyCode_NewWithPosOnlyArgs(
        argcount, 0, 0, nlocals, shape->co_stacksize, 0, shape->co_code, shape->co_consts,
        shape->co_names, varnames, shape->co_freevars, shape->co_cellvars, shape->co_filename,
        shape->co_name, firstlineno, shape->co_linetable);
#endif
    // An interpreter step that failed quietly must not leave a pending error
    // behind a successful result.
    if (code != nullptr && PyErr_Occurred())
        Py_CLEAR(code);
    return steal(code);
#endif
}

// --- free-threaded builds

// Whether this is a free-threaded build (3.13t and later): several threads
// run the module's code at once, with no interpreter lock between them.
#ifdef Py_GIL_DISABLED
inline constexpr bool free_threaded = true;
#else
inline constexpr bool free_threaded = false;
#endif

// Lets every thread take and drop references to an object that lives as
// long as the process (the module's functions, the values of its tables)
// without all of them writing the one shared count of an object another
// thread made: at every call that count's cache line would go from core to
// core, and calls on eight threads would take longer than on one. On
// 3.13t the interpreter does the same to its own functions, modules and
// types once a second thread starts (it makes them immortal, gh-117783);
// an object the module makes is made immortal here through Py_SET_REFCNT,
// whose documented rule makes an object owned by the calling thread
// immortal when given a count beyond 32 bits (ob_tid, read to check the
// owner, on 3.13). 3.14t and later: PyUnstable_Object_EnableDeferredRefcount,
// the documented way. Nothing on builds with the interpreter lock, where a
// count is a plain add.
inline void share_for_life(PyObject* object) noexcept
{
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030E0000
    (void)PyUnstable_Object_EnableDeferredRefcount(object);
#elif defined(Py_GIL_DISABLED)
    if (_Py_IsOwnedByCurrentThread(object))
        Py_SET_REFCNT(object, static_cast<Py_ssize_t>(UINT32_MAX) + 1);
#else
    (void)object;
#endif
}

// A value that one thread writes while others read it: an atomic on
// free-threaded builds (loads acquire, stores release, additions are one
// read-modify-write); a plain value elsewhere, where the interpreter lock
// orders every access and an atomic would only cost.
template <class T>
class Atomic {
public:
    constexpr Atomic() noexcept = default;
    constexpr explicit Atomic(T value) noexcept : value_(value) {}
    Atomic(const Atomic&) = delete;
    Atomic& operator=(const Atomic&) = delete;

#ifdef Py_GIL_DISABLED
    T load() const noexcept { return value_.load(std::memory_order_acquire); }
    void store(T value) noexcept { value_.store(value, std::memory_order_release); }
    T add(T step) noexcept { return value_.fetch_add(step, std::memory_order_acq_rel) + step; }
    // Stores `desired` only if the value is still `expected`; whether it did.
    bool replace(T expected, T desired) noexcept
    {
        return value_.compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
    }

private:
    std::atomic<T> value_{};
#else
    T load() const noexcept { return value_; }
    void store(T value) noexcept { value_ = value; }
    T add(T step) noexcept { return value_ += step; }
    bool replace(T expected, T desired) noexcept
    {
        if (value_ != expected)
            return false;
        value_ = desired;
        return true;
    }

private:
    T value_{};
#endif
};

// Holds the per-object lock of one or two objects for a scope, as
// Py_BEGIN_CRITICAL_SECTION does (3.13+). The interpreter takes the same
// lock around every change of a dict or list, so what is read inside is one
// moment of the object. Blocking on it lets other threads run, and so does
// any Python code run inside (the lock is then given up for that time, as
// the interpreter's own are): only reads that run no code are atomic under
// it. Nothing at all on builds with the interpreter lock.
class CriticalSection {
public:
    explicit CriticalSection(PyObject* object) noexcept
    {
#ifdef Py_GIL_DISABLED
        PyCriticalSection_Begin(&section_, object);
#else
        (void)object;
#endif
    }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
#ifdef Py_GIL_DISABLED
    ~CriticalSection() { PyCriticalSection_End(&section_); }

private:
    PyCriticalSection section_;
#endif
};

class CriticalSection2 {
public:
    CriticalSection2(PyObject* first, PyObject* second) noexcept
    {
#ifdef Py_GIL_DISABLED
        PyCriticalSection2_Begin(&section_, first, second);
#else
        (void)first, (void)second;
#endif
    }
    CriticalSection2(const CriticalSection2&) = delete;
    CriticalSection2& operator=(const CriticalSection2&) = delete;
#ifdef Py_GIL_DISABLED
    ~CriticalSection2() { PyCriticalSection2_End(&section_); }

private:
    PyCriticalSection2 section_;
#endif
};

// Waits, on the processor and for a few hundred loads at most, until no
// thread holds `object`'s lock, for a lock that is held for a few loads at
// a time: the interpreter's lock, when it finds the lock taken, yields the
// processor to the system and then sleeps, which costs much more than the
// wait. Only when the interpreter's lock is skipped (free-threaded 3.13
// and later, where PyObject has ob_mutex); never needed for correctness.
inline void await_unlocked(PyObject* object) noexcept
{
#if defined(Py_GIL_DISABLED) && NQ_KNOWN_LAYOUT
    for (int round = 0; round < 256; ++round) {
        if (__atomic_load_n(&object->ob_mutex._bits, __ATOMIC_RELAXED) == 0)
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
#else
    (void)object;
#endif
}

// Whether `dict` is `object`'s __dict__, by identity (the caller holds
// `dict`, so no other object can have its address). Without the
// interpreter lock, through the object's managed dict pointer where it
// has one, loaded as the interpreter loads it (acquire): asking for the
// dict would add and take a reference on it, which every thread would
// count on the same word. PyManagedDictPointer, one word before the
// object on free-threaded 3.13 (MANAGED_DICT_OFFSET); elsewhere and
// portable: PyObject_GenericGetDict.
inline bool is_instance_dict(PyObject* object, PyObject* dict) noexcept
{
#if defined(Py_GIL_DISABLED) && NQ_KNOWN_LAYOUT && PY_VERSION_HEX < 0x030E0000
    if (PyType_HasFeature(Py_TYPE(object), Py_TPFLAGS_MANAGED_DICT)) {
        PyObject* const* pointer = reinterpret_cast<PyObject* const*>(object) - 1;
        return __atomic_load_n(pointer, __ATOMIC_ACQUIRE) == dict;
    }
#endif
    Ref found = steal(PyObject_GenericGetDict(object, nullptr));
    if (!found) {
        PyErr_Clear();
        return false;
    }
    return found.get() == dict;
}

// Whether `set` holds exactly the items of the tuple `items` (no more, none
// other), found by identity, which runs nobody's code. A deleted slot holds
// the set's own dummy, never one of them, and a set holds each of its items
// once, so finding all of them means it holds exactly these. PySetObject's
// table: read on 3.10 to 3.15; portable: the set's own iterator.
inline bool set_holds_exactly(PyObject* set, PyObject* items) noexcept
{
    Py_ssize_t count = PyTuple_GET_SIZE(items);
    if (PySet_GET_SIZE(set) != count)
        return false;
    auto is_item = [items, count](PyObject* key) {
        for (Py_ssize_t i = 0; i < count; ++i)
            if (PyTuple_GET_ITEM(items, i) == key)
                return true;
        return false;
    };
    Py_ssize_t found = 0;
#if NQ_KNOWN_LAYOUT
    // Without the interpreter lock another thread may resize the table
    // (and free the old one) at any moment: read under the set's lock,
    // which every change of it takes. The iterator takes it itself.
    // Threads that check the same set take turns on its lock for a few
    // loads each: waited for on the processor first (await_unlocked).
    await_unlocked(set);
    CriticalSection section(set);
    auto* so = reinterpret_cast<PySetObject*>(set);
    for (Py_ssize_t slot = 0; slot <= so->mask && found < count; ++slot) {
        PyObject* key = so->table[slot].key;
        if (key != nullptr && is_item(key))
            ++found;
    }
#else
    Ref iterator = steal(PyObject_GetIter(set));
    if (!iterator) {
        PyErr_Clear();
        return false;
    }
    while (Ref key = steal(PyIter_Next(iterator.get())))
        if (is_item(key.get()))
            ++found;
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
#endif
    return found == count;
}

// A lock of the module's own for state that several threads fill
// (PyMutex, 3.13+): a thread waiting for it lets the interpreter stop the
// world meanwhile, which a C++ mutex would not. Nothing at all on builds
// with the interpreter lock, which already serialises the module's code;
// Python code run while it is held must not call into the module again.
class Mutex {
public:
    constexpr Mutex() noexcept = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
#ifdef Py_GIL_DISABLED
    void lock() noexcept { PyMutex_Lock(&mutex_); }
    void unlock() noexcept { PyMutex_Unlock(&mutex_); }

private:
    PyMutex mutex_{};
#else
    void lock() noexcept {}
    void unlock() noexcept {}
#endif
};

class MutexLock {
public:
    explicit MutexLock(Mutex& mutex) noexcept : mutex_(mutex) { mutex_.lock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
    ~MutexLock() { mutex_.unlock(); }

private:
    Mutex& mutex_;
};

// Whether an object's instance dict (at tp_dictoffset) is to be handed to
// the generic attribute lookup by its caller: on free-threaded builds,
// where the generic lookup loads the dict pointer and then takes its
// reference, so that an assignment to obj.__dict__ in another thread, which
// drops the old dict, could free it in between. The caller reads the
// pointer under the object's lock instead and holds the dict for the
// lookup. Elsewhere the generic lookup reads it as it always has.
// _PyObject_GenericGetAttrWithDict and _PyObject_GenericSetAttrWithDict
// (cpython/object.h, 3.10 to 3.15); portable: the plain generic lookup.
inline constexpr bool hands_instance_dict = free_threaded && known_layout;

inline PyObject* generic_getattr(PyObject* obj, PyObject* name, PyObject* dict) noexcept
{
#if NQ_KNOWN_LAYOUT && defined(Py_GIL_DISABLED)
    return _PyObject_GenericGetAttrWithDict(obj, name, dict, 0);
#else
    (void)dict;
    return PyObject_GenericGetAttr(obj, name);
#endif
}

inline int generic_setattr(PyObject* obj, PyObject* name, PyObject* value, PyObject* dict) noexcept
{
#if NQ_KNOWN_LAYOUT && defined(Py_GIL_DISABLED)
    return _PyObject_GenericSetAttrWithDict(obj, name, value, dict);
#else
    (void)dict;
    return PyObject_GenericSetAttr(obj, name, value);
#endif
}

// What a list held at `index`, for as long as it is used: a new reference
// on free-threaded builds, where another thread may replace the item (and
// free it) at any moment; borrowed elsewhere, valid until Python code runs.
// Null, with no error, past the end (which may have moved).
class ListItem {
public:
    ListItem(PyObject* list, Py_ssize_t index) noexcept
    {
#ifdef Py_GIL_DISABLED
        item_ = PyList_GetItemRef(list, index);
        if (item_ == nullptr)
            PyErr_Clear();  // IndexError: the list is shorter now
#else
        item_ = index < PyList_GET_SIZE(list) ? PyList_GET_ITEM(list, index) : nullptr;
#endif
    }
    ListItem(const ListItem&) = delete;
    ListItem& operator=(const ListItem&) = delete;
#ifdef Py_GIL_DISABLED
    ~ListItem() { Py_XDECREF(item_); }
#endif
    PyObject* get() const noexcept { return item_; }
    explicit operator bool() const noexcept { return item_ != nullptr; }

private:
    PyObject* item_;
};

// What a dict holds under `key`, for as long as it is used: a new reference
// on free-threaded builds, borrowed elsewhere (PyDict_GetItemRef, 3.13+, or
// PyDict_GetItemWithError). found(): 1 found, 0 absent, -1 error set.
class DictItem {
public:
    DictItem(PyObject* dict, PyObject* key) noexcept
    {
#ifdef Py_GIL_DISABLED
        found_ = PyDict_GetItemRef(dict, key, &item_);
#else
        item_ = PyDict_GetItemWithError(dict, key);
        found_ = item_ != nullptr ? 1 : PyErr_Occurred() ? -1 : 0;
#endif
    }
    DictItem(const DictItem&) = delete;
    DictItem& operator=(const DictItem&) = delete;
#ifdef Py_GIL_DISABLED
    ~DictItem() { Py_XDECREF(item_); }
#endif
    PyObject* get() const noexcept { return item_; }
    int found() const noexcept { return found_; }

private:
    PyObject* item_ = nullptr;
    int found_;
};

// Dict versions, for caches that must notice any change of a dict: the
// module namespace (global lookups), and the dicts of the objects the
// module trusts (unicodedata's functions, IRREGULAR_PLURALS, the os, path
// and stat modules). A version is 0 when unknown: callers must not cache
// then. Versions of one dict never repeat, so a cache keyed on a version is
// stale as soon as the dict changes.
enum class Watched : int {
    namespace_,
    unicodedata,
    irregular_plurals,
    os,
    os_path,
    stat,
    builtins,  // the builtins dict that posixpath's functions read
    // what the tokenizer path of count_tokens reads (tokenizer_state.h)
    tiktoken_package,
    tiktoken_model,
    tiktoken_registry,
    tiktoken_core,
    tiktoken_builtins,
    tiktoken_kwdefaults,
    tiktoken_property,
    tiktoken_models,
    tiktoken_prefixes,
    tiktoken_encodings,
    known_encodings,  // the first of three per known encoding
};

// How many slots there are: three per known encoding (tokenizer_state.h
// keeps four) after the named ones.
inline constexpr int watched_slots = static_cast<int>(Watched::known_encodings) + 3 * 4;

// The slot of dict `field` (0 to 2) of known encoding `index` (0 to 3).
inline Watched known_encoding_slot(int index, int field) noexcept
{
    return static_cast<Watched>(static_cast<int>(Watched::known_encodings) + 3 * index + field);
}

#if PY_VERSION_HEX >= 0x030C0000
// 3.12 deprecates the dict's own version tag in favour of dict watchers. Each
// watched dict has its own counter, bumped before every change of that dict
// only: a write to one never invalidates what depends on another.
//
// The callback runs in the writing thread, inside the dict's critical
// section and before the change is made; on free-threaded builds readers on
// other threads load the counters at any time, so they are atomics there. A
// reader that fills a cache from a dict reads the dict's version inside the
// same critical section (CriticalSection below): it then sees the version
// and the contents of one moment, never a new version with old contents.
struct WatchedDicts {
    int watcher = -1;
    Atomic<PyObject*> dicts[watched_slots];  // identity only
    Atomic<uint64_t> versions[watched_slots];
    Atomic<uint64_t> epoch{1};  // bumped with any slot's version (watched_epoch())
};
inline WatchedDicts watched;

inline int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept
{
    for (int slot = 0; slot < watched_slots; ++slot) {
        if (watched.dicts[slot].load() == dict) {
            watched.versions[slot].add(1);
            watched.epoch.add(1);
            if (event == PyDict_EVENT_DEALLOCATED)
                watched.dicts[slot].store(nullptr);
        }
    }
    return 0;
}

// Starts watching `dict` in `slot`; failing to watch only disables caching.
// Called at import, and by a first count with a new encoding under the
// tokenizer's lock (TokenizerState::lock, tiktoken_guard.cpp) and the
// dict's own: never by two threads at once, nor during a change of `dict`.
inline void watch_dict(PyObject* dict, Watched which) noexcept
{
    int slot = static_cast<int>(which);
    // A new dict in the slot must not meet versions cached for the old one.
    watched.versions[slot].add(2);
    watched.epoch.add(1);
    watched.dicts[slot].store(nullptr);
    if (watched.watcher < 0) {
        watched.watcher = PyDict_AddWatcher(on_dict_event);
        if (watched.watcher < 0) {
            PyErr_Clear();
            return;
        }
    }
    if (PyDict_Watch(watched.watcher, dict) < 0) {
        PyErr_Clear();
        return;
    }
    watched.dicts[slot].store(dict);
}

// The version of `dict`, watched in `slot`; 0 when it is not that slot's.
inline uint64_t dict_version(PyObject* dict, Watched which) noexcept
{
    int slot = static_cast<int>(which);
    return watched.dicts[slot].load() == dict ? watched.versions[slot].load() : 0;
}

// A counter that moves whenever any slot's dict or version does: while it
// stays, every dict_version() answer stays too, so a check of several
// versions may be skipped. Never 0.
inline uint64_t watched_epoch() noexcept { return watched.epoch.load(); }
#else
inline void watch_dict(PyObject*, Watched) noexcept {}

// No such counter before 3.12 (each dict's own tag is all there is).
inline uint64_t watched_epoch() noexcept { return 0; }

// Every change of a dict gives it a new version tag, never used before
// (PyDictObject's ma_version_tag: read on 3.10 and 3.11; portable there: no
// version, so nothing is cached and every call takes the generic path).
inline uint64_t dict_version(PyObject* dict, Watched) noexcept
{
#if NQ_KNOWN_LAYOUT
    return ((PyDictObject*)dict)->ma_version_tag;
#else
    (void)dict;
    return 0;
#endif
}
#endif

// --- what the guards read of functions, code and builtins

// One pointer field of an object that other threads may replace: a
// relaxed atomic load on free-threaded builds, so that the read is one
// whole pointer; a plain read elsewhere. What it gives is good for an
// identity check against an object the module holds, and for nothing
// else: another thread may drop the object it points to at any moment.
inline PyObject* racy_field(PyObject* const& field) noexcept
{
#ifdef Py_GIL_DISABLED
    return static_cast<PyObject*>(_Py_atomic_load_ptr_relaxed(&field));
#else
    return field;
#endif
}

// A Python function's parts, borrowed: PyFunctionObject's fields, read on
// 3.10 to 3.15; portable: PyFunction_GetCode and its siblings. On
// free-threaded builds any thread may assign f.__code__, __defaults__ or
// __kwdefaults__ (and drop the old object) meanwhile: read as racy_field(),
// only for comparing with what the module itself holds, unless the caller
// knows nobody else can reach the function yet.
inline PyObject* function_code(PyObject* f) noexcept
{
#if NQ_KNOWN_LAYOUT
    return racy_field(reinterpret_cast<PyFunctionObject*>(f)->func_code);
#else
    return PyFunction_GetCode(f);
#endif
}
inline PyObject* function_globals(PyObject* f) noexcept
{
#if NQ_KNOWN_LAYOUT
    return reinterpret_cast<PyFunctionObject*>(f)->func_globals;
#else
    return PyFunction_GetGlobals(f);
#endif
}
inline PyObject* function_defaults(PyObject* f) noexcept
{
#if NQ_KNOWN_LAYOUT
    return racy_field(reinterpret_cast<PyFunctionObject*>(f)->func_defaults);
#else
    return PyFunction_GetDefaults(f);
#endif
}
inline PyObject* function_kwdefaults(PyObject* f) noexcept
{
#if NQ_KNOWN_LAYOUT
    return racy_field(reinterpret_cast<PyFunctionObject*>(f)->func_kwdefaults);
#else
    return PyFunction_GetKwDefaults(f);
#endif
}
inline PyObject* function_closure(PyObject* f) noexcept
{
#if NQ_KNOWN_LAYOUT
    return reinterpret_cast<PyFunctionObject*>(f)->func_closure;
#else
    return PyFunction_GetClosure(f);
#endif
}

// The builtins a Python function reads, a new reference (null with an
// error set on failure): its func_builtins field, read on 3.10 to 3.15;
// portable: its __builtins__ attribute, which is that field.
inline Ref function_builtins(PyObject* f) noexcept
{
#if NQ_KNOWN_LAYOUT
    return borrow(reinterpret_cast<PyFunctionObject*>(f)->func_builtins);
#else
    return steal(PyObject_GetAttrString(f, "__builtins__"));
#endif
}

// A code object's co_names and co_consts, new references (null with an
// error set on failure): the fields, read on 3.10 to 3.15; portable: the
// attributes of the same names.
inline Ref code_names(PyObject* code) noexcept
{
#if NQ_KNOWN_LAYOUT
    return borrow(reinterpret_cast<PyCodeObject*>(code)->co_names);
#else
    return steal(PyObject_GetAttrString(code, "co_names"));
#endif
}
inline Ref code_consts(PyObject* code) noexcept
{
#if NQ_KNOWN_LAYOUT
    return borrow(reinterpret_cast<PyCodeObject*>(code)->co_consts);
#else
    return steal(PyObject_GetAttrString(code, "co_consts"));
#endif
}

// Whether `f` is a built-in function whose C name is `name` (the name its
// method table gives, which no caller can rebind): PyCFunctionObject's
// m_ml, read on 3.10 to 3.15; portable: its __name__, which is that name.
inline bool is_builtin_named(PyObject* f, const char* name) noexcept
{
    if (f == nullptr || !PyCFunction_CheckExact(f))
        return false;
#if NQ_KNOWN_LAYOUT
    return std::strcmp(reinterpret_cast<PyCFunctionObject*>(f)->m_ml->ml_name, name) == 0;
#else
    Ref actual = steal(PyObject_GetAttrString(f, "__name__"));
    if (!actual) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Check(actual.get()) &&
           PyUnicode_CompareWithASCIIString(actual.get(), name) == 0;
#endif
}

// --- who could see the calls that a native step leaves out

// Whether a trace or profile function is set on this thread: it would see
// the calls that a native step leaves out. The thread state's c_tracefunc
// and c_profilefunc, read on 3.10 to 3.15; portable: what sys.gettrace()
// and sys.getprofile() give (the object each was set with, None when
// unset), asked of the sys module's own built-ins; anything else there
// counts as traced.
inline bool thread_is_traced(PyThreadState* tstate) noexcept
{
#if NQ_KNOWN_LAYOUT
    return tstate->c_tracefunc != nullptr || tstate->c_profilefunc != nullptr;
#else
    (void)tstate;
    for (const char* name : {"gettrace", "getprofile"}) {
        PyObject* get = PySys_GetObject(name);  // borrowed
        if (!is_builtin_named(get, name))
            return true;
        Ref set = steal(PyObject_CallNoArgs(get));
        if (!set) {
            PyErr_Clear();
            return true;
        }
        if (set.get() != Py_None)
            return true;
    }
    return false;
#endif
}

// How many more nested Python calls this thread may make before
// RecursionError (the smaller of the Python and C counters where they are
// kept apart). The thread state's counters, read on 3.10 to 3.15 (3.14
// checks the C stack by its address instead, which Python-to-Python calls
// do not grow); portable: the recursion limit less the frames on the
// thread's stack, counted through PyFrame_GetBack.
inline int recursion_headroom(PyThreadState* tstate) noexcept
{
#if !NQ_KNOWN_LAYOUT
    int limit = Py_GetRecursionLimit();
    int depth = 0;
    Ref frame = steal(reinterpret_cast<PyObject*>(PyThreadState_GetFrame(tstate)));
    while (frame && depth < limit) {
        ++depth;
        frame = steal(reinterpret_cast<PyObject*>(
            PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.get()))));
    }
    return limit - depth;
#elif PY_VERSION_HEX >= 0x030E0000
    return tstate->py_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030C0000
    return tstate->py_recursion_remaining < tstate->c_recursion_remaining
               ? tstate->py_recursion_remaining
               : tstate->c_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
    return tstate->recursion_remaining;
#else
    return Py_GetRecursionLimit() - tstate->recursion_depth;
#endif
}

// Whether every change of an instance's attributes reaches its __dict__'s
// version and watchers. From 3.13 an object keeps its attributes in values
// of its own even once its __dict__ exists, and a plain attribute store
// (obj.x = v) writes there without telling the dict's watchers; what a
// cache of an instance's attributes relies on must then be read each time.
// Portable builds assume the same of every version.
inline constexpr bool instance_stores_are_watched = known_layout && PY_VERSION_HEX < 0x030D0000;

// Whether stores to the object whose attribute dict this is may bypass the
// dict: from 3.13, while the dict still shares the object's own values
// (PyDictObject's ma_values, read on 3.13 to 3.15). Once it holds its
// values itself, the object's are marked invalid for good and every store
// goes through the dict. Portable: always, so the dict is walked per call.
inline bool dict_shares_object_values(PyObject* dict) noexcept
{
    if constexpr (instance_stores_are_watched)
        return false;
#if NQ_KNOWN_LAYOUT
#ifdef Py_GIL_DISABLED
    // Set to null once, by a writer holding the dict's lock: one load.
    return __atomic_load_n(&reinterpret_cast<PyDictObject*>(dict)->ma_values, __ATOMIC_RELAXED) !=
           nullptr;
#else
    return reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr;
#endif
#else
    (void)dict;
    return true;
#endif
}

// Makes an attribute dict hold its values itself (3.13+): a key that is not
// a str, added and removed at once, turns its table into an ordinary one,
// which keeps the dict's items and their order. False, with no exception
// kept, where it still shares them (memory ran out), and always where that
// cannot be seen (portable builds).
inline bool own_object_values(PyObject* dict) noexcept
{
    if (!dict_shares_object_values(dict))
        return true;
    // A dict that shares an object's values has a table of str keys only,
    // so None is not among them; it hashes and compares without running
    // code, and removing it again cannot fail.
    if (PyDict_SetItem(dict, Py_None, Py_None) < 0 || PyDict_DelItem(dict, Py_None) < 0) {
        PyErr_Clear();
        return false;
    }
    return !dict_shares_object_values(dict);
}

// Whether sys.monitoring (3.12+) exists: a tool with events there can see
// calls whatever the thread's trace and profile functions are.
inline constexpr bool has_monitoring = PY_VERSION_HEX >= 0x030C0000;

// Whether a thread state carries the interpreter's instrumentation version
// (3.13+): the high bits of eval_breaker, below which its low byte holds
// the flags that break the evaluation loop (_PY_EVAL_EVENTS_BITS, 8 on
// 3.13 to 3.15). The version moves whenever a tool's global events change
// (sys.settrace and sys.setprofile of any thread among them), and a
// thread's copy is brought up to date when it takes the interpreter lock.
// Local events leave it as it was. Read on 3.13 to 3.15; portable: no
// version, so the tools are asked at every call.
inline constexpr bool has_monitoring_version = known_layout && PY_VERSION_HEX >= 0x030D0000;
inline uintptr_t monitoring_version(PyThreadState* tstate) noexcept
{
#if NQ_KNOWN_LAYOUT && PY_VERSION_HEX >= 0x030D0000
    constexpr int eval_flag_bits = 8;
    return _Py_atomic_load_uintptr_relaxed(&tstate->eval_breaker) >> eval_flag_bits;
#else
    (void)tstate;
    return 0;
#endif
}

// Whether the local events of code objects can be read in place (3.12 to
// 3.15); elsewhere the guards ask sys.monitoring.get_local_events.
inline constexpr bool reads_local_events = known_layout && has_monitoring;

// Whether some tool has local events set on a code object, read in place
// (reads_local_events). Its monitoring data exist once a tool set local
// events on it or it ran while global events were set; they open with
// local_monitors, a byte of tool bits for each local event: 10 events on
// 3.12 and 3.13 (where the type is public), 11 on 3.14 and 16 on 3.15
// (_PY_MONITORING_LOCAL_EVENTS, then _PY_MONITORING_UNGROUPED_EVENTS, of
// the internal pycore_instruments.h), mirrored below.
//
// On free-threaded builds the data are made by whichever thread first runs
// the code while global events are set, under the code's lock, and local
// events change only while every other thread is stopped: the pointer and
// the bytes are loaded atomically (relaxed), without taking that lock on
// every call. A read that meets data still being made can only see tool
// bits that are not there (the native path is then not taken), or none
// where none are set.
inline bool code_has_local_events(PyObject* code) noexcept
{
#if NQ_KNOWN_LAYOUT && PY_VERSION_HEX >= 0x030C0000
    auto load = [](const auto& field) {
#ifdef Py_GIL_DISABLED
        return __atomic_load_n(&field, __ATOMIC_RELAXED);
#else
        return field;
#endif
    };
#if PY_VERSION_HEX >= 0x030E0000
    struct LocalMonitors {
        uint8_t tools[PY_VERSION_HEX >= 0x030F0000 ? 16 : 11];
    };
    const auto* data = reinterpret_cast<const LocalMonitors*>(
        load(reinterpret_cast<PyCodeObject*>(code)->_co_monitoring));
    if (data == nullptr)
        return false;
    for (const uint8_t& tools : data->tools)
        if (load(tools) != 0)
            return true;
#else
    const _PyCoMonitoringData* data = load(reinterpret_cast<PyCodeObject*>(code)->_co_monitoring);
    if (data == nullptr)
        return false;
    for (const uint8_t& tools : data->local_monitors.tools)
        if (load(tools) != 0)
            return true;
#endif
    return false;
#else
    (void)code;
    return false;
#endif
}

// --- type versions

#if !NQ_KNOWN_LAYOUT && PY_VERSION_HEX >= 0x030C0000
// Portable builds follow the types the guards rely on with a type watcher
// (documented since 3.12): a watched type's first modification, or its
// base's, marks it changed for good, as a version tag that moved would.
// The watcher runs in the modifying thread while guards read the marks in
// others: the marks are atomics, and an entry is filled before the count
// that publishes it is stored.
struct WatchedTypes {
    static constexpr int max = 8;
    int watcher = -1;
    PyTypeObject* types[max];  // identity only
    Atomic<bool> changed[max];
    Atomic<int> count{0};
};
inline WatchedTypes watched_types;

inline int on_type_event(PyTypeObject* type) noexcept
{
    for (int i = 0, count = watched_types.count.load(); i < count; ++i)
        if (watched_types.types[i] == type)
            watched_types.changed[i].store(true);
    return 0;
}
#endif

// A type's version: it changes (and is never used again) whenever the type
// or one of its bases is modified; 0 when it has none. The tp_version_tag
// field, read on 3.10 to 3.15; portable: 1 while a type watcher has seen
// no change of a type watched by assign_type_version(), else 0.
inline unsigned int type_version(PyTypeObject* type) noexcept
{
#if NQ_KNOWN_LAYOUT && PY_VERSION_HEX >= 0x030C0000 && defined(Py_GIL_DISABLED)
    // Free-threaded builds store the tag atomically (relaxed), as a
    // modification in another thread may clear it at any moment.
    return _Py_atomic_load_uint_relaxed(&type->tp_version_tag);
#elif NQ_KNOWN_LAYOUT && PY_VERSION_HEX >= 0x030C0000
    return type->tp_version_tag;
#elif NQ_KNOWN_LAYOUT
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#elif PY_VERSION_HEX >= 0x030C0000
    for (int i = 0, count = watched_types.count.load(); i < count; ++i)
        if (watched_types.types[i] == type)
            return watched_types.changed[i].load() ? 0 : 1;
    return 0;
#else
    (void)type;
    return 0;
#endif
}

// Gives `type` a version where it can have one; then type_version().
// PyUnstable_Type_AssignVersionTag on 3.12 to 3.15, a lookup through the
// type's method cache before; portable: a type watcher.
inline unsigned int assign_type_version(PyTypeObject* type, PyObject* some_attribute) noexcept
{
#if NQ_KNOWN_LAYOUT && PY_VERSION_HEX >= 0x030C0000
    (void)some_attribute;
    PyUnstable_Type_AssignVersionTag(type);
#elif NQ_KNOWN_LAYOUT
    // Looking an attribute up through the type's method cache assigns one.
    PyObject* found = PyObject_GetAttr((PyObject*)type, some_attribute);
    if (found == nullptr)
        PyErr_Clear();
    Py_XDECREF(found);
#elif PY_VERSION_HEX >= 0x030C0000
    (void)some_attribute;
    if (type_version(type) != 0)
        return 1;
    if (watched_types.watcher < 0)
        watched_types.watcher = PyType_AddWatcher(on_type_event);
    int count = watched_types.count.load();
    if (watched_types.watcher < 0 || count == WatchedTypes::max ||
        PyType_Watch(watched_types.watcher, reinterpret_cast<PyObject*>(type)) < 0) {
        PyErr_Clear();
        return 0;
    }
    watched_types.types[count] = type;
    watched_types.changed[count].store(false);
    watched_types.count.store(count + 1);
#else
    (void)type, (void)some_attribute;
#endif
    return type_version(type);
}

}  // namespace nq::compat
