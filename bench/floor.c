/* The floor of each benchmarked function: a bare C function per workload
 * that does only the work no implementation can avoid (take the call, read
 * the argument, build a result of the right size), and nothing else.  Their
 * times are the lower bound that bench/run.py sets the native module against.
 *
 * Built by bench/peers.py with the optimisation flags of the native module's
 * release build (-O3 -DNDEBUG -fvisibility=hidden).  Argument checks are kept
 * to the type tests that a real function must make anyway.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

static PyObject* content_key; /* "content", interned */
static PyObject* lower_name;  /* "lower", interned */
static PyObject* split_name;  /* "split", interned */
static PyObject* encoder;     /* set_encoder(): a tiktoken Encoding.encode */

static int expect_args(const char* name, Py_ssize_t nargs, Py_ssize_t low, Py_ssize_t high)
{
    if (nargs < low || nargs > high) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd to %zd arguments (%zd given)", name, low,
                     high, nargs);
        return -1;
    }
    return 0;
}

/* A new str as long as `text`, holding its characters: what a key that
 * differs from its word costs at least. */
static PyObject* new_copy(PyObject* text)
{
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    PyObject* out = PyUnicode_New(length, PyUnicode_MAX_CHAR_VALUE(text));
    if (out == NULL)
        return NULL;
    memcpy(PyUnicode_DATA(out), PyUnicode_DATA(text), (size_t)length * PyUnicode_KIND(text));
    return out;
}

/* The harness's own cost: a call that does nothing. */
static PyObject* noop(PyObject* module, PyObject* const* args, Py_ssize_t nargs)
{
    (void)module;
    (void)args;
    (void)nargs;
    Py_RETURN_NONE;
}

/* normalize_term: a new str as long as the term, holding its characters. */
static PyObject* normalize_term(PyObject* module, PyObject* const* args, Py_ssize_t nargs)
{
    (void)module;
    if (expect_args("normalize_term", nargs, 1, 1) < 0)
        return NULL;
    PyObject* term = args[0];
    if (!PyUnicode_Check(term)) {
        PyErr_SetString(PyExc_TypeError, "term must be str");
        return NULL;
    }
    return new_copy(term);
}

/* normalize_items: set(items). */
static PyObject* normalize_items(PyObject* module, PyObject* const* args, Py_ssize_t nargs)
{
    (void)module;
    if (expect_args("normalize_items", nargs, 1, 1) < 0)
        return NULL;
    if (!PyList_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "items must be list");
        return NULL;
    }
    return PySet_New(args[0]);
}

/* normalize_items, counting the keys it must make: the set of what `plan`
 * (bytes, one per item) says of each item, which any implementation has to
 * do: 0 adds the item itself (its key is the item), 1 adds a new str as long
 * as the item, holding its characters (a key that differs from its item has
 * to be made, hashed, added and later freed), 2 adds nothing (not a str, or
 * no key).  The bench makes the plan with the plain model. */
static PyObject* normalize_items_keys(PyObject* module, PyObject* const* args, Py_ssize_t nargs)
{
    (void)module;
    if (expect_args("normalize_items_keys", nargs, 2, 2) < 0)
        return NULL;
    PyObject *items = args[0], *plan = args[1];
    if (!PyList_Check(items) || !PyBytes_Check(plan) ||
        PyBytes_GET_SIZE(plan) != PyList_GET_SIZE(items)) {
        PyErr_SetString(PyExc_TypeError, "items must be list, plan bytes of its length");
        return NULL;
    }
    const char* steps = PyBytes_AS_STRING(plan);
    PyObject* result = PySet_New(NULL);
    if (result == NULL)
        return NULL;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
        PyObject* item = PyList_GET_ITEM(items, i);
        if (steps[i] == 2)
            continue;
        if (steps[i] == 0) {
            if (PySet_Add(result, item) < 0)
                goto fail;
            continue;
        }
        PyObject* key = new_copy(item);
        if (key == NULL)
            goto fail;
        int added = PySet_Add(result, key);
        Py_DECREF(key);
        if (added < 0)
            goto fail;
    }
    return result;
fail:
    Py_DECREF(result);
    return NULL;
}

/* extract_concepts: query.lower().split(). */
static PyObject* extract_concepts(PyObject* module, PyObject* const* args, Py_ssize_t nargs)
{
    (void)module;
    if (expect_args("extract_concepts", nargs, 1, 2) < 0)
        return NULL;
    if (!PyUnicode_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "query must be str");
        return NULL;
    }
    PyObject* lowered = PyObject_CallMethodNoArgs(args[0], lower_name);
    if (lowered == NULL)
        return NULL;
    PyObject* words = PyObject_CallMethodNoArgs(lowered, split_name);
    Py_DECREF(lowered);
    return words;
}

/* count_tokens without tiktoken: len(text), through a bare call. */
static PyObject* count_tokens(PyObject* module, PyObject* const* args, Py_ssize_t nargs)
{
    (void)module;
    if (expect_args("count_tokens", nargs, 1, 2) < 0)
        return NULL;
    if (!PyUnicode_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "text must be str");
        return NULL;
    }
    return PyLong_FromSsize_t(PyUnicode_GET_LENGTH(args[0]));
}

/* count_tokens with tiktoken: len(encode(text)) with the encoding already
 * looked up, which is the encoder's own work and the length of its answer. */
static PyObject* count_tokens_tiktoken(PyObject* module, PyObject* const* args, Py_ssize_t nargs)
{
    (void)module;
    if (expect_args("count_tokens_tiktoken", nargs, 1, 2) < 0)
        return NULL;
    if (encoder == NULL) {
        PyErr_SetString(PyExc_RuntimeError, "set_encoder() was not called");
        return NULL;
    }
    PyObject* tokens = PyObject_CallOneArg(encoder, args[0]);
    if (tokens == NULL)
        return NULL;
    Py_ssize_t n = PyObject_Length(tokens);
    Py_DECREF(tokens);
    return n < 0 ? NULL : PyLong_FromSsize_t(n);
}

/* count_tokens with tiktoken, the encoder given per call (the second
 * column, an Encoding.encode bound method): len(encode(text)).  The bench's
 * tokens/ rows pair each text with the encode of the encoding its model
 * names, so one floor serves every encoding. */
static PyObject* count_tokens_encoded(PyObject* module, PyObject* const* args, Py_ssize_t nargs)
{
    (void)module;
    if (expect_args("count_tokens_encoded", nargs, 2, 2) < 0)
        return NULL;
    PyObject* tokens = PyObject_CallOneArg(args[1], args[0]);
    if (tokens == NULL)
        return NULL;
    Py_ssize_t n = PyObject_Length(tokens);
    Py_DECREF(tokens);
    return n < 0 ? NULL : PyLong_FromSsize_t(n);
}

/* count_messages_tokens with tiktoken, the encoder given per call: the sum
 * of len(encode(content)) over the messages, a missing content counting 0. */
static PyObject* count_messages_tokens_encoded(PyObject* module, PyObject* const* args,
                                               Py_ssize_t nargs)
{
    (void)module;
    if (expect_args("count_messages_tokens_encoded", nargs, 2, 2) < 0)
        return NULL;
    PyObject *messages = args[0], *encode = args[1];
    if (!PyList_Check(messages)) {
        PyErr_SetString(PyExc_TypeError, "messages must be list");
        return NULL;
    }
    Py_ssize_t total = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(messages); i++) {
        PyObject* message = PyList_GET_ITEM(messages, i);
        if (!PyDict_Check(message)) {
            PyErr_SetString(PyExc_TypeError, "a message must be dict");
            return NULL;
        }
        PyObject* content = PyDict_GetItemWithError(message, content_key);
        if (content == NULL) {
            if (PyErr_Occurred())
                return NULL;
            continue;
        }
        PyObject* tokens = PyObject_CallOneArg(encode, content);
        if (tokens == NULL)
            return NULL;
        Py_ssize_t n = PyObject_Length(tokens);
        Py_DECREF(tokens);
        if (n < 0)
            return NULL;
        total += n;
    }
    return PyLong_FromSsize_t(total);
}

static PyObject* set_encoder(PyObject* module, PyObject* callable)
{
    (void)module;
    Py_INCREF(callable);
    Py_XSETREF(encoder, callable);
    Py_RETURN_NONE;
}

/* count_messages_tokens: one dict lookup per message. */
static PyObject* count_messages_tokens(PyObject* module, PyObject* const* args, Py_ssize_t nargs)
{
    (void)module;
    if (expect_args("count_messages_tokens", nargs, 1, 2) < 0)
        return NULL;
    PyObject* messages = args[0];
    if (!PyList_Check(messages)) {
        PyErr_SetString(PyExc_TypeError, "messages must be list");
        return NULL;
    }
    Py_ssize_t found = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(messages); i++) {
        PyObject* message = PyList_GET_ITEM(messages, i);
        if (!PyDict_Check(message)) {
            PyErr_SetString(PyExc_TypeError, "a message must be dict");
            return NULL;
        }
        PyObject* content = PyDict_GetItemWithError(message, content_key);
        if (content != NULL)
            found++;
        else if (PyErr_Occurred())
            return NULL;
    }
    return PyLong_FromSsize_t(found);
}

/* validate_file_path: realpath(3) of the path and of the base, on their
 * os.fsencode() bytes, and the resolved path back as a str. */
static PyObject* validate_file_path(PyObject* module, PyObject* const* args, Py_ssize_t nargs)
{
    (void)module;
    if (expect_args("validate_file_path", nargs, 1, 2) < 0)
        return NULL;
    char resolved[PATH_MAX], base_resolved[PATH_MAX];
    PyObject* path = PyUnicode_EncodeFSDefault(args[0]);
    if (path == NULL)
        return NULL;
    const char* ok = realpath(PyBytes_AS_STRING(path), resolved);
    Py_DECREF(path);
    if (ok == NULL)
        return PyErr_SetFromErrno(PyExc_OSError);
    if (nargs == 2 && args[1] != Py_None) {
        PyObject* base = PyUnicode_EncodeFSDefault(args[1]);
        if (base == NULL)
            return NULL;
        ok = realpath(PyBytes_AS_STRING(base), base_resolved);
        Py_DECREF(base);
        if (ok == NULL)
            return PyErr_SetFromErrno(PyExc_OSError);
    }
    return PyUnicode_DecodeFSDefault(resolved);
}

static PyMethodDef floor_methods[] = {
    {"noop", (PyCFunction)(void (*)(void))noop, METH_FASTCALL, NULL},
    {"normalize_term", (PyCFunction)(void (*)(void))normalize_term, METH_FASTCALL, NULL},
    {"normalize_items", (PyCFunction)(void (*)(void))normalize_items, METH_FASTCALL, NULL},
    {"normalize_items_keys", (PyCFunction)(void (*)(void))normalize_items_keys, METH_FASTCALL,
     NULL},
    {"extract_concepts", (PyCFunction)(void (*)(void))extract_concepts, METH_FASTCALL, NULL},
    {"count_tokens", (PyCFunction)(void (*)(void))count_tokens, METH_FASTCALL, NULL},
    {"count_tokens_tiktoken", (PyCFunction)(void (*)(void))count_tokens_tiktoken, METH_FASTCALL,
     NULL},
    {"count_tokens_encoded", (PyCFunction)(void (*)(void))count_tokens_encoded, METH_FASTCALL,
     NULL},
    {"count_messages_tokens_encoded", (PyCFunction)(void (*)(void))count_messages_tokens_encoded,
     METH_FASTCALL, NULL},
    {"set_encoder", set_encoder, METH_O, NULL},
    {"count_messages_tokens", (PyCFunction)(void (*)(void))count_messages_tokens, METH_FASTCALL,
     NULL},
    {"validate_file_path", (PyCFunction)(void (*)(void))validate_file_path, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT,
    "nq_bench_floor",
    "Lower bounds for the benchmarked functions (bench/floor.c).",
    -1,
    floor_methods,
    NULL,
    NULL,
    NULL,
    NULL,
};

PyMODINIT_FUNC PyInit_nq_bench_floor(void)
{
    content_key = PyUnicode_InternFromString("content");
    lower_name = PyUnicode_InternFromString("lower");
    split_name = PyUnicode_InternFromString("split");
    if (content_key == NULL || lower_name == NULL || split_name == NULL)
        return NULL;
    PyObject* module = PyModule_Create(&floor_module);
#ifdef Py_GIL_DISABLED
    /* Its only state is set before any timing (set_encoder, the interned
       names): the threads/ rows run it on many threads without the GIL. */
    if (module != NULL && PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
        Py_DECREF(module);
        return NULL;
    }
#endif
    return module;
}
