"""What documentation and typing tools read from the function objects.

pydoc, help(), inspect and stubgen look at the function type as well as at
the functions: the type's ``__module__`` must be a string, and the functions
must count as routines (``inspect.isroutine``), which for an object that is
not a Python function means a method descriptor: ``__get__`` and no
``__set__``. That ``__get__`` returns the function itself, so a function
stored on a class is never bound to an instance. None of this may change
what the functions' own attributes do.
"""

import inspect
import pickle
import pydoc
import sys

import pytest

import norquill.utils.text as text

MODULE_NAME = "norquill.utils.text"
FUNCTION_NAMES = ["validate_file_path", "normalize_term", "normalize_items",
                  "extract_concepts", "count_tokens", "count_messages_tokens"]
FUNCTIONS = [getattr(text, name) for name in FUNCTION_NAMES]
each_function = pytest.mark.parametrize("f", FUNCTIONS, ids=FUNCTION_NAMES)


def test_the_type_names_its_module_with_a_string():
    kind = type(text.normalize_term)
    assert all(type(f) is kind for f in FUNCTIONS)
    assert type(kind.__module__) is str
    assert kind.__module__ == MODULE_NAME
    assert vars(kind)["__module__"] == MODULE_NAME


@pytest.mark.thread_unsafe(reason="sets a function's own __module__")
def test_rebinding_a_function_module_leaves_the_type_alone():
    f, kind = text.count_tokens, type(text.count_tokens)
    f.__module__ = "elsewhere"
    try:
        assert kind.__module__ == MODULE_NAME
        assert text.normalize_term.__module__ == MODULE_NAME
    finally:
        f.__module__ = MODULE_NAME


@each_function
def test_functions_are_routines(f):
    assert inspect.isroutine(f)
    assert inspect.ismethoddescriptor(f)
    assert not inspect.isdatadescriptor(f)


def _python_function():
    pass


DELETE = object()


def _after(f, attribute, value):
    """What reading `attribute` gives after setting (or deleting) it, and the
    instance dict then; the attribute is put back."""
    saved = getattr(f, attribute)
    try:
        if value is DELETE:
            delattr(f, attribute)
        else:
            setattr(f, attribute, value)
        return getattr(f, attribute), dict(f.__dict__)
    finally:
        setattr(f, attribute, saved)


@pytest.mark.thread_unsafe(reason="sets the functions' own __module__ and __doc__")
@pytest.mark.parametrize("value", ["elsewhere", 5, None, DELETE],
                         ids=["str", "int", "None", "delete"])
@pytest.mark.parametrize("attribute", ["__module__", "__doc__"])
@each_function
def test_module_and_doc_take_what_a_python_function_takes(f, attribute, value):
    before = getattr(f, attribute)
    assert _after(f, attribute, value) == _after(_python_function, attribute, value)
    assert getattr(f, attribute) == before
    assert f.__dict__ == {}


@each_function
def test_module_through_getattr_and_object_attribute_names(f):
    # a name built at run time is not the interned one
    name = "".join(["__mod", "ule__"])
    assert getattr(f, name) == MODULE_NAME
    assert "__module__" in dir(f)
    assert f.__dict__ == {}


class Holder:
    """The functions as class attributes, as code that groups them does."""

    term = text.normalize_term
    path = text.validate_file_path
    concepts = text.extract_concepts


@pytest.mark.parametrize("attribute, f", [
    ("term", text.normalize_term), ("path", text.validate_file_path),
    ("concepts", text.extract_concepts),
])
def test_on_a_class_the_function_is_not_bound(attribute, f):
    holder = Holder()
    assert getattr(holder, attribute) is f
    assert getattr(Holder, attribute) is f
    assert f.__get__(holder, Holder) is f
    assert f.__get__(None, Holder) is f


def test_called_through_an_instance_without_an_instance_argument():
    holder = Holder()
    assert holder.term("Carros?") == "carro"
    assert holder.concepts("Automóveis e carros?", 3) == ["automovel", "carro"]
    assert holder.path("/", None) == "/"
    with pytest.raises(TypeError) as info:
        holder.term()
    assert str(info.value) == "normalize_term() takes exactly 1 positional argument (0 given)"


@each_function
def test_pickled_by_reference(f):
    assert pickle.loads(pickle.dumps(f)) is f


def test_help_lists_the_functions_under_functions():
    page = pydoc.plain(pydoc.render_doc(text))
    sections = {}
    current = None
    for line in page.splitlines():
        if line and not line[0].isspace():
            current = line.strip()
            sections[current] = []
        elif current is not None:
            sections[current].append(line)

    def entries(section):  # the lines that open an entry, indented once
        return [line[4:] for line in sections.get(section, [])
                if line.startswith("    ") and line[4:].strip() and not line[4].isspace()]

    listed = [entry.split("(")[0] for entry in entries("FUNCTIONS")]
    assert listed == sorted(FUNCTION_NAMES)
    assert not [e for e in entries("DATA") if e.split(" = ")[0] in FUNCTION_NAMES]
    # with their signatures and docstrings
    # pydoc shows string annotations as they are from 3.14, quoted before
    signature = "(path: 'str', base_dir: 'Optional[str]' = None) -> 'str'"
    if sys.version_info >= (3, 14):
        signature = signature.replace("'", "")
    assert "validate_file_path" + signature in page
    assert "Normalize a term for comparison and search." in page
