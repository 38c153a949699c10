"""The functions' attributes, read and written by many threads at once.

Every writable attribute of the six function objects (and __dict__, and
attributes kept in it) may be replaced by one thread while others read it,
call the function, take its repr or pickle it. A reader must get either the
old value or the new one, whole, never an object that the writer has let
go of; the calls must answer as ever, since they never go by these fields.
The values written are made afresh at every write, so that one let go of
too early is freed at once.
"""

import pickle

import pytest

from threads import race

SECONDS = 1.0

NAMES = ["validate_file_path", "normalize_term", "normalize_items",
         "extract_concepts", "count_tokens", "count_messages_tokens"]


def fresh(text):
    """An equal str that no one else holds."""
    return "".join(list(text))


# attribute -> (what a writer stores, made afresh each time; whether the
# writer also deletes it; what a reader accepts besides the original)
WRITES = {
    "__doc__": (lambda: fresh("other doc"), True, {"other doc", None}),
    "__module__": (lambda: fresh("elsewhere"), True, {"elsewhere", None}),
    "__name__": (lambda: fresh("renamed"), False, {"renamed"}),
    "__qualname__": (lambda: fresh("Re.named"), False, {"Re.named"}),
    "__defaults__": (lambda: (fresh("d"),), True, {("d",), None}),
    "__kwdefaults__": (lambda: {fresh("k"): fresh("v")}, True, {None}),
    "__annotations__": (lambda: {fresh("x"): fresh("int")}, True, set()),
}


def same(value, original, others):
    if value == original or (type(value) is not dict and value in others):
        return True
    return type(value) is dict and (value in ({"k": "v"}, {"x": "int"}, {}) or
                                    value == original)


def attribute_case(f, name):
    make, deletes, others = WRITES[name]
    original = getattr(f, name)

    def write():
        setattr(f, name, make())
        if deletes:
            delattr(f, name)
        setattr(f, name, make())

    def read():
        value = getattr(f, name)
        assert same(value, original, others), (name, value)
    return original, write, read


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("name", NAMES)
def test_attributes_replaced_while_read_and_called(mod, name):
    f = getattr(mod, name)
    # A call that runs, where the answer is known without the tokenizer's
    # state; every function also gets a call that its binder refuses, whose
    # traceback entry many threads then make at once.
    call = {"validate_file_path": (("/",), "/"),
            "normalize_term": (("Carros?",), "carro"),
            "normalize_items": ((["Carros", "carro"],), {"carro"}),
            "extract_concepts": (("Quais são os veículos?",), ["quais", "sao", "veiculo"]),
            }.get(name)
    missing = "%s() takes %s 1 positional argument (0 given)" % (
        name, "exactly" if name in ("normalize_term", "normalize_items") else "at least")
    cases = {attr: attribute_case(f, attr) for attr in WRITES}
    saved = {attr: original for attr, (original, _, _) in cases.items()}
    saved_dict = dict(f.__dict__)
    code = f.__code__
    other_code = (lambda: None).__code__

    def readers():
        for _, _, read in cases.values():
            read()
        assert repr(f).startswith(("<function " + name, "<function Re.named"))
        assert f.__reduce__() in (name, "Re.named")  # pickled by its __qualname__
        assert f.__code__ in (code, other_code)
        assert f.__dict__.get("extra", 1) in (1, "x")
        assert getattr(f, "extra", 1) in (1, "x")

    def caller():
        if call is not None:
            args, expected = call
            assert f(*args) == expected
        with pytest.raises(TypeError) as info:
            f()
        assert str(info.value) == missing
        assert info.value.__traceback__.tb_next.tb_frame.f_code.co_name.endswith("." + name)

    def attribute_writer():
        for _, write, _ in cases.values():
            write()

    def dict_writer():
        # the instance dict swapped whole, and an attribute set in it
        f.__dict__ = {fresh("extra"): fresh("x")}
        f.extra = fresh("x")
        del f.extra
        f.__dict__ = {}

    def code_writer():
        f.__code__ = other_code
        f.__code__ = code

    try:
        race([readers, readers, caller, caller],
             [attribute_writer, dict_writer, code_writer], SECONDS)
    finally:
        for attr, value in saved.items():
            setattr(f, attr, value)
        f.__dict__ = saved_dict
        f.__code__ = code
    assert f.__name__ == name and f.__qualname__ == name
    assert pickle.loads(pickle.dumps(f)) is f
