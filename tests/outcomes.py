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
