"""What a call did, in a form that compares with ==.

    outcome(f, *args)  ->  ("ok", type, value)  or  ("raise", type, message)

The exact type is part of both forms: a str subclass returned where a str is
due, or a TypeError where a ValueError is due, makes two outcomes unequal.
"""


def outcome(fn, *args, **kwargs):
    try:
        value = fn(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - compared, not swallowed
        return ("raise", type(exc), str(exc))
    return ("ok", type(value), value)


def message_of(action):
    """The message of what `action` raises: the interpreter's own wording,
    which the module must give too (3.14 reworded several)."""
    try:
        action()
    except Exception as exc:  # noqa: BLE001 - its message is the point
        return str(exc)
    raise AssertionError("the action raised nothing")


# "argument of type 'int' is not iterable" before 3.14, "... is not a
# container or iterable" from it
NOT_A_CONTAINER_INT = message_of(lambda: "a" in 5)
# "unhashable type: 'list'" before 3.14; from it a set names its part
UNHASHABLE_LIST_IN_SET = message_of(lambda: set().add(["x"]))
