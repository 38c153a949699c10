"""validate_file_path on real directory trees.

The trees are made under pytest's tmp_path (its canonical form, so that a
temporary directory reached through a link does not blur the results) with
real files, directories and symbolic links; nothing of the file system is
mocked.  Stand-ins for the module's ``os`` appear only where the order of the
calls into ``os`` is the point, or where ``os.path.realpath`` has to return
something that the real one never does.
"""

import builtins
import os
import shutil
import tempfile
import types

import pytest
from hypothesis import given, settings, strategies as st

import model
from outcomes import outcome
from standins import StrSub

MODULE_FILE = "norquill/utils/text"
ENTRY = "norquill.utils.text.validate_file_path"


def traversal_message(path):
    return ("Path traversal detected in '" + path
            + "'. Use an absolute path or a relative path without '..' components.")


def outside_message(path, base_dir):
    return "Path '" + path + "' resolves outside allowed directory '" + base_dir + "'."


def module_entries(exc):
    names, tb = [], exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == MODULE_FILE:
            names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def frames_below_module(exc):
    """Function names of the frames below the module's entry."""
    names, tb, seen = [], exc.__traceback__, False
    while tb is not None:
        code = tb.tb_frame.f_code
        if seen:
            names.append(code.co_name)
        seen = seen or code.co_filename == MODULE_FILE
        tb = tb.tb_next
    return names


# --------------------------------------------------------------------------
# a real tree
# --------------------------------------------------------------------------


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """root/
         app/ f  sub/g  escape -> root/outside/secret  escape_dir -> ../outside
              inner -> sub  loop1 -> loop2  loop2 -> loop1  self -> self
         app2/ f
         applink -> app        app2link -> app2        rootlink -> /
         outside/ secret
    The current directory is root."""
    root = os.path.realpath(str(tmp_path))
    j = os.path.join
    for d in ["app/sub", "app2", "outside"]:
        os.makedirs(j(root, d))
    for f in ["app/f", "app/sub/g", "app2/f", "outside/secret"]:
        with open(j(root, f), "w") as fh:
            fh.write("x")
    links = {
        "app/escape": j(root, "outside", "secret"),
        "app/escape_dir": "../outside",
        "app/inner": "sub",
        "app/loop1": "loop2",
        "app/loop2": "loop1",
        "app/self": "self",
        "applink": "app",
        "app2link": "app2",
        "rootlink": "/",
    }
    for name, target in links.items():
        os.symlink(target, j(root, name))
    monkeypatch.chdir(root)
    return types.SimpleNamespace(root=root, app=j(root, "app"))


def fill(template, tree):
    return None if template is None else template.format(root=tree.root)


# --------------------------------------------------------------------------
# the traversal test
# --------------------------------------------------------------------------

PARENT_PATHS = [
    "..", "../x", "x/..", "x/../", "x/../y", "/..", "/a/../b", "../", "..//", "a/./../b",
    "//..", "x/../../../../etc/passwd", "it's \"q\"\n/../x\r\n", "\ud800/../\x00", "..\x00/..",
    "a" * 300 + "/..",
]


class RecordingOs(types.ModuleType):
    """A stand-in ``os`` whose ``path.realpath`` records its arguments."""

    def __init__(self, sep="/", realpath=os.path.realpath):
        super().__init__("os")
        self.sep, self.calls = sep, []

        def recording_realpath(*args, **kwargs):
            self.calls.append((args, kwargs))
            return realpath(*args, **kwargs)

        self.path = types.SimpleNamespace(realpath=recording_realpath)


ACCEPTED_DOTS = [
    "a..b", "...", "./x", "x/./y", ".hidden", "..a", "a..", ".", "./", ".. ", " ..", "....",
    "x/.../y", "", "app/.", ".//app//sub/./g", "app/..f", "app/sub/..g/h",
    # only os.sep separates
    "x\\..\\y", "..\\x", "x\\..", "\\..",
]


@pytest.mark.thread_unsafe(reason="rebinds the module's os and patches os.path")
class TestTraversal:
    @pytest.mark.parametrize("path", PARENT_PATHS, ids=repr)
    @pytest.mark.parametrize("base_dir", [None, "/", "x", ""])
    def test_parent_component_refused_before_any_resolution(self, mod, path, base_dir):
        mod.os = stand_in = RecordingOs()
        with pytest.raises(ValueError) as info:
            mod.validate_file_path(path, base_dir)
        assert type(info.value) is ValueError
        assert info.value.args == (traversal_message(path),)
        assert stand_in.calls == []
        assert module_entries(info.value) == [ENTRY]

    @pytest.mark.parametrize("path", ["x/../y", "app/../app/f"])
    def test_parent_component_refused_with_the_real_os(self, mod, tree, monkeypatch, path):
        """Even though the path would stay inside the base directory."""
        def no_resolution(*args, **kwargs):
            raise AssertionError("resolved")

        monkeypatch.setattr(os.path, "realpath", no_resolution)
        with pytest.raises(ValueError) as info:
            mod.validate_file_path(path, tree.root)
        assert str(info.value) == traversal_message(path)

    @pytest.mark.parametrize("path", ACCEPTED_DOTS, ids=repr)
    def test_dotted_names_that_are_not_parent_components(self, mod, tree, path):
        expected = os.path.realpath(path)
        assert mod.validate_file_path(path) == expected
        assert mod.validate_file_path(os.path.join(tree.root, path), tree.root) == os.path.realpath(
            os.path.join(tree.root, path))
        # relative to the current directory, which is root
        assert expected == tree.root or expected.startswith(tree.root + "/")
        assert mod.validate_file_path(path, tree.root) == expected
        assert mod.validate_file_path(path, "") == expected

    @pytest.mark.thread_unsafe
    def test_separator_comes_from_the_modules_os(self, mod):
        mod.os = backslash = RecordingOs(sep="\\", realpath=lambda p: "/r/" + p)
        with pytest.raises(ValueError, match="traversal"):
            mod.validate_file_path("x\\..\\y")
        assert mod.validate_file_path("x/../y") == "/r/x/../y"
        assert backslash.calls == [(("x/../y",), {})]

    @pytest.mark.parametrize("sep,path,base_dir,expected", [
        # str.split semantics: None splits at runs of white space
        (None, "a .. b", None, ("raise", ValueError, traversal_message("a .. b"))),
        (None, "a/../b", None, ("ok", str, "/r/a/../b")),
        ("::", "a::..::b", None, ("raise", ValueError, traversal_message("a::..::b"))),
        ("::", "a/../b", "/r", ("raise", ValueError, outside_message("a/../b", "/r"))),
        ("::", "a::x", "/r/a", ("ok", str, "/r/a::x")),
        ("", "x", None, ("raise", ValueError, "empty separator")),
        (5, "x", None, ("raise", TypeError, "must be str or None, not int")),
        (b"/", "x", None, ("raise", TypeError, "must be str or None, not bytes")),
    ], ids=repr)
    def test_separator_is_used_as_str_split_uses_it(self, mod, sep, path, base_dir, expected):
        def realpath(p):
            return p if p.startswith("/") else "/r/" + p

        mod.os = stand_in = RecordingOs(sep=sep, realpath=realpath)
        assert outcome(mod.validate_file_path, path, base_dir) == expected
        assert outcome(model.validate_file_path, path, base_dir, os_module=stand_in) == expected


# --------------------------------------------------------------------------
# containment, on the tree (current directory: root)
# --------------------------------------------------------------------------

REFUSED = None
CONTAINMENT = [  # path, base_dir, result (None: refused with the containment message)
    # siblings sharing a prefix
    ("{root}/app2/f", "{root}/app", REFUSED),
    ("{root}/app2", "{root}/app", REFUSED),
    ("{root}/app2/f", "{root}/app/", REFUSED),
    ("{root}/app/f", "{root}/app2link", REFUSED),
    # the base itself
    ("{root}/app", "{root}/app", "{root}/app"),
    ("{root}/app/.", "{root}/app", "{root}/app"),
    ("{root}/app/", "{root}/app", "{root}/app"),
    ("{root}/app/f", "{root}/app/f", "{root}/app/f"),
    ("/{root}/app/f", "{root}/app", "{root}/app/f"),
    # trailing separators and dots on the base
    ("{root}/app/f", "{root}/app/", "{root}/app/f"),
    ("{root}/app/f", "{root}/app//", "{root}/app/f"),
    ("{root}/app/f", "{root}/app/.", "{root}/app/f"),
    ("{root}/app/sub/g", "{root}/app/./sub/", "{root}/app/sub/g"),
    # above the base
    ("{root}/app", "{root}/app/sub", REFUSED),
    ("{root}", "{root}/app", REFUSED),
    ("/", "{root}/app", REFUSED),
    # links inside the base
    ("{root}/app/escape", "{root}/app", REFUSED),
    ("{root}/app/escape_dir/secret", "{root}/app", REFUSED),
    ("{root}/app/escape_dir", "{root}/app", REFUSED),
    ("{root}/app/inner/g", "{root}/app", "{root}/app/sub/g"),
    ("{root}/app/inner", "{root}/app/sub", "{root}/app/sub"),
    # a base that is a link: compared by its target, result in target form
    ("{root}/applink/f", "{root}/applink", "{root}/app/f"),
    ("{root}/app/f", "{root}/applink", "{root}/app/f"),
    ("{root}/applink", "{root}/app", "{root}/app"),
    ("{root}/applink/inner/g", "{root}/applink/sub", "{root}/app/sub/g"),
    ("{root}/app2/f", "{root}/applink", REFUSED),
    # paths and bases that do not exist
    ("{root}/app/nope/deeper", "{root}/app", "{root}/app/nope/deeper"),
    ("{root}/nope", "{root}/app", REFUSED),
    ("{root}/nope/x", "{root}/nope", "{root}/nope/x"),
    ("{root}/nopex", "{root}/nope", REFUSED),
    # relative paths and bases, against the current directory
    ("app/sub/g", "app/sub", "{root}/app/sub/g"),
    ("app/f", "{root}/app", "{root}/app/f"),
    ("{root}/app/f", "app", "{root}/app/f"),
    ("app2/f", "app", REFUSED),
    ("applink/inner/g", "app", "{root}/app/sub/g"),
    ("./app/escape", "./app", REFUSED),
    # the empty base: the current directory
    ("app/f", "", "{root}/app/f"),
    ("", "", "{root}"),
    (".", "", "{root}"),
    ("", "app", REFUSED),
    ("/etc", "", REFUSED),
    ("app/escape", "", "{root}/outside/secret"),
    ("rootlink", "", REFUSED),
]


class TestContainment:
    @pytest.mark.parametrize("path,base_dir,result", CONTAINMENT)
    def test_containment(self, mod, tree, path, base_dir, result):
        path, base_dir, result = fill(path, tree), fill(base_dir, tree), fill(result, tree)
        if result is REFUSED:
            with pytest.raises(ValueError) as info:
                mod.validate_file_path(path, base_dir)
            assert type(info.value) is ValueError
            assert info.value.args == (outside_message(path, base_dir),)
            assert module_entries(info.value) == [ENTRY]
        else:
            got = mod.validate_file_path(path, base_dir)
            assert type(got) is str and got == result
        assert outcome(mod.validate_file_path, path, base_dir=base_dir) == outcome(
            model.validate_file_path, path, base_dir)

    def test_empty_base_follows_the_current_directory(self, mod, tree, monkeypatch):
        monkeypatch.chdir(tree.app)
        assert mod.validate_file_path("sub/g", "") == os.path.join(tree.app, "sub", "g")
        with pytest.raises(ValueError) as info:
            mod.validate_file_path(os.path.join(tree.root, "app2", "f"), "")
        assert str(info.value).endswith("' resolves outside allowed directory ''.")
        monkeypatch.chdir(os.path.join(tree.root, "app2"))
        assert mod.validate_file_path("f", "") == os.path.join(tree.root, "app2", "f")
        with pytest.raises(ValueError):
            mod.validate_file_path(tree.app, "")

    @pytest.mark.parametrize("path", [
        "/etc/passwd", "/", "/nonexistent/x", "app/f", "", "{root}/outside/secret",
        "{root}/app/escape", "rootlink", "rootlink/etc",
    ])
    def test_base_dir_none_is_the_same_as_omitted(self, mod, tree, path):
        path = fill(path, tree)
        expected = os.path.realpath(path)
        assert mod.validate_file_path(path) == expected
        assert mod.validate_file_path(path, None) == expected
        assert mod.validate_file_path(path, base_dir=None) == expected
        assert mod.validate_file_path(base_dir=None, path=path) == expected

    @pytest.mark.parametrize("base_dir", ["/", "//", "/.", "///", "{root}/rootlink", "rootlink/"])
    @pytest.mark.parametrize("path", [
        "/etc/passwd", "/", "//", "/tmp", "/nonexistent/x", "{root}/app/f", "{root}/app/escape",
        "app/f", "", "rootlink", "{root}/app/loop1",
    ])
    def test_root_base_accepts_every_canonical_path(self, mod, tree, base_dir, path):
        path, base_dir = fill(path, tree), fill(base_dir, tree)
        assert os.path.realpath(base_dir) == "/"
        got = mod.validate_file_path(path, base_dir)
        assert type(got) is str and got == os.path.realpath(path)

    def test_root_base_examples(self, mod):
        assert mod.validate_file_path("/etc/passwd", "/") == "/etc/passwd"
        assert mod.validate_file_path("/", "/") == "/"
        assert mod.validate_file_path("/etc/passwd", "//") == "/etc/passwd"

    def test_root_as_current_directory(self, mod, monkeypatch):
        monkeypatch.chdir("/")
        assert mod.validate_file_path("etc/passwd", "") == "/etc/passwd"
        assert mod.validate_file_path("/usr", ".") == "/usr"


# --------------------------------------------------------------------------
# link loops and NUL bytes: whatever os.path.realpath does
# --------------------------------------------------------------------------

LOOPS = ["app/loop1", "app/loop2/x", "app/self", "app/self/x", "app/inner/../loop1"]


class TestLinkLoopsAndNulBytes:
    @pytest.mark.parametrize("path", LOOPS)
    @pytest.mark.parametrize("base_dir", [None, "app", "app/loop1", "app/self", "app2"])
    def test_link_loops(self, mod, tree, path, base_dir):
        expected = outcome(model.validate_file_path, path, base_dir)
        assert outcome(mod.validate_file_path, path, base_dir) == expected
        if base_dir is None and ".." not in path.split("/"):
            assert expected == ("ok", str, os.path.realpath(path))

    @pytest.mark.parametrize("path,base_dir", [
        ("a\x00b", None), ("{root}/app/f\x00", "{root}/app"), ("\x00", ""),
        ("{root}/app/f", "{root}\x00"), ("app/f", "app/\x00/x"),
    ])
    def test_nul_bytes_pass_the_error_of_realpath_through(self, mod, tree, path, base_dir):
        path, base_dir = fill(path, tree), fill(base_dir, tree)
        failing = path if "\x00" in path else base_dir
        expected = outcome(os.path.realpath, failing)
        assert expected[0] == "raise"
        with pytest.raises(Exception) as info:
            mod.validate_file_path(path, base_dir)
        assert (type(info.value), str(info.value)) == expected[1:]
        assert module_entries(info.value) == [ENTRY]
        assert "realpath" in frames_below_module(info.value)


# --------------------------------------------------------------------------
# the messages keep the arguments as passed
# --------------------------------------------------------------------------

ODD_NAMES = ["it's", 'say "hi"', "line\nbreak", "cr\r\nlf", "tab\tand 'both\"",
             "ünïcödé ☃", "\udcff", "{}%s%U", "x" * 240]


class TestMessagesKeepArguments:
    @pytest.mark.parametrize("name", ODD_NAMES, ids=repr)
    def test_messages_keep_odd_characters(self, mod, tree, name):
        base_dir = os.path.join(tree.root, "b " + name)
        os.mkdir(base_dir)
        os.symlink(tree.root, os.path.join(base_dir, "up"))
        # traversal message
        path = name + "/../" + name
        with pytest.raises(ValueError) as info:
            mod.validate_file_path(path, base_dir)
        assert str(info.value) == traversal_message(path)
        # containment message, for an existing and for a missing target
        for path in [os.path.join(base_dir, "up", "outside", name),
                     os.path.join(tree.root, "outside", name, "'\n")]:
            with pytest.raises(ValueError) as info:
                mod.validate_file_path(path, base_dir)
            assert info.value.args == (outside_message(path, base_dir),)
        # relative forms of both
        with pytest.raises(ValueError) as info:
            mod.validate_file_path(name, base_dir + "/")
        assert info.value.args == (outside_message(name, base_dir + "/"),)


# --------------------------------------------------------------------------
# the module's os, read at every use
# --------------------------------------------------------------------------


class OsProbe:
    """A stand-in ``os`` that logs every read of ``sep`` and ``path``."""

    def __init__(self, log, table, sep="/", tag=""):
        self._log, self._table, self._sep, self._tag = log, table, sep, tag

    @property
    def sep(self):
        self._log.append(self._tag + "sep")
        return self._sep

    @property
    def path(self):
        self._log.append(self._tag + "path")
        return types.SimpleNamespace(realpath=self._realpath)

    def _realpath(self, *args, **kwargs):
        self._log.append((self._tag + "realpath", args, kwargs))
        value = self._table[args[0]]
        return value(self) if callable(value) else value


class Failure(Exception):
    pass


class FailingOs:
    def __init__(self, where, err):
        self.where, self.err = where, err

    @property
    def sep(self):
        if self.where == "sep":
            raise self.err
        return "/"

    @property
    def path(self):
        if self.where == "path":
            raise self.err
        return self

    def realpath(self, p):
        if self.where == "realpath " + p:
            raise self.err
        return {"p": "/b/x", "b": "/b"}[p]


@pytest.mark.thread_unsafe(reason="rebinds the module's os")
class TestModuleOs:
    @pytest.mark.parametrize("base_dir,table,reads,result", [
        (None, {"p": "/b/x"}, ["sep", "path", ("realpath", ("p",), {})], "/b/x"),
        ("b", {"p": "/b", "b": "/b"},
         ["sep", "path", ("realpath", ("p",), {}), "path", ("realpath", ("b",), {})], "/b"),
        ("b", {"p": "/b/x", "b": "/b"},
         ["sep", "path", ("realpath", ("p",), {}), "path", ("realpath", ("b",), {}), "sep"],
         "/b/x"),
        ("b", {"p": "/bx", "b": "/b"},
         ["sep", "path", ("realpath", ("p",), {}), "path", ("realpath", ("b",), {}), "sep"],
         REFUSED),
        ("", {"p": "/c", "": "/c"},
         ["sep", "path", ("realpath", ("p",), {}), "path", ("realpath", ("",), {})], "/c"),
    ])
    def test_reads_of_os(self, mod, base_dir, table, reads, result):
        log = []
        mod.os = OsProbe(log, table)
        got = outcome(mod.validate_file_path, "p", base_dir)
        if result is REFUSED:
            assert got == ("raise", ValueError, outside_message("p", base_dir))
        else:
            assert got == ("ok", str, result)
        assert log == reads

    def test_parent_component_reads_only_sep(self, mod):
        log = []
        mod.os = OsProbe(log, {})
        with pytest.raises(ValueError):
            mod.validate_file_path("a/../b", "b")
        assert log == ["sep"]

    def test_sep_is_read_afresh_for_the_containment_test(self, mod):
        log = []

        def base_changes_sep(probe):
            probe._sep = "|"
            return "/b"

        mod.os = OsProbe(log, {"p": "/b|x", "b": base_changes_sep})
        assert mod.validate_file_path("p", "b") == "/b|x"
        assert log[-1] == "sep"

    def test_os_is_looked_up_at_every_use(self, mod):
        log = []
        second = OsProbe(log, {"b": "/b"}, tag="2:")

        def rebind(probe):
            mod.os = second
            return "/b/x"

        mod.os = OsProbe(log, {"p": rebind}, tag="1:")
        assert mod.validate_file_path("p", "b") == "/b/x"
        assert log == ["1:sep", "1:path", ("1:realpath", ("p",), {}),
                       "2:path", ("2:realpath", ("b",), {}), "2:sep"]

    def test_patched_realpath_is_seen_by_the_next_call(self, mod, tree, monkeypatch):
        assert mod.validate_file_path("app/f") == os.path.join(tree.app, "f")
        with monkeypatch.context() as patch:
            patch.setattr(os.path, "realpath", lambda p: "/patched/" + p)
            assert mod.validate_file_path("app/f") == "/patched/app/f"
            assert mod.validate_file_path("app/f", "app") == "/patched/app/f"
        assert mod.validate_file_path("app/f") == os.path.join(tree.app, "f")

    def test_rebound_os_module_is_seen_by_the_next_call(self, mod, tree):
        assert mod.validate_file_path("app/f") == os.path.join(tree.app, "f")
        mod.os = RecordingOs(realpath=lambda p: "/stand-in/" + p)
        assert mod.validate_file_path("app/f") == "/stand-in/app/f"
        mod.os = os
        assert mod.validate_file_path("app/f") == os.path.join(tree.app, "f")

    @pytest.mark.parametrize("value,expected", [
        (b"/x", ("raise", TypeError, "Expected str, got bytes")),
        (7, ("raise", TypeError, "Expected str, got int")),
        (["/x"], ("raise", TypeError, "Expected str, got list")),
        (StrSub("/x"), ("raise", TypeError, "Expected str, got StrSub")),
        (None, ("ok", type(None), None)),
        ("", ("ok", str, "")),
    ], ids=repr)
    def test_result_that_is_not_str(self, mod, value, expected):
        mod.os = RecordingOs(realpath=lambda p: value)
        assert outcome(mod.validate_file_path, "p") == expected
        assert outcome(model.validate_file_path, "p",
                       os_module=RecordingOs(realpath=lambda p: value)) == expected

    @pytest.mark.parametrize("table,expected", [
        ({"p": None, "b": None}, ("ok", type(None), None)),     # equal: returned as it is
        ({"p": b"/b", "b": b"/b"}, ("raise", TypeError, "Expected str, got bytes")),
        ({"p": 5, "b": "/b"}, ("raise", AttributeError, "'int' object has no attribute 'startswith'")),
    ], ids=["None", "bytes", "int"])
    def test_odd_canonical_forms_with_a_base(self, mod, table, expected):
        mod.os = OsProbe([], table)
        assert outcome(mod.validate_file_path, "p", "b") == expected
        assert outcome(model.validate_file_path, "p", "b", os_module=OsProbe([], table)) == expected

    def test_containment_protocol(self, mod):
        """resolved != base, its truth, resolved.startswith(base + os.sep) and
        that result's truth, in this order."""
        for ne_truth, startswith_truth, expected in [
            (True, True, ("raise", TypeError, "Expected str, got Resolved")),
            (True, False, ("raise", ValueError, outside_message("p", "b"))),
            (False, None, ("raise", TypeError, "Expected str, got Resolved")),
        ]:
            log = []

            class Truth:
                def __init__(self, value, tag):
                    self.value, self.tag = value, tag

                def __bool__(self):
                    log.append(("bool", self.tag))  # noqa: B023 (called within the same iteration)
                    return self.value

            class Resolved(str):
                def __ne__(self, other):
                    log.append(("ne", other))  # noqa: B023 (called within the same iteration)
                    return Truth(ne_truth, "ne")  # noqa: B023 (called within the same iteration)

                def startswith(self, *args):
                    log.append(("startswith",) + args)  # noqa: B023 (called within the same iteration)
                    return Truth(startswith_truth, "startswith")  # noqa: B023 (called within the same iteration)

            resolved, base = Resolved("/b/x"), "/b"
            mod.os = OsProbe([], {"p": resolved, "b": base})
            assert outcome(mod.validate_file_path, "p", "b") == expected
            steps = [("ne", base), ("bool", "ne")]
            if ne_truth:
                steps += [("startswith", "/b/"), ("bool", "startswith")]
            assert log == steps

    @pytest.mark.thread_unsafe
    @pytest.mark.parametrize("where", ["sep", "path", "realpath p", "realpath b"])
    @pytest.mark.parametrize("make_err", [lambda: Failure("stand-in"), lambda: OSError(5, "I/O"),
                                          lambda: KeyError("k")], ids=["Failure", "OSError", "KeyError"])
    def test_exceptions_from_os_pass_through(self, mod, where, make_err):
        err = make_err()
        mod.os = FailingOs(where, err)
        with pytest.raises(type(err)) as info:
            mod.validate_file_path("p", "b")
        assert info.value is err
        assert module_entries(err) == [ENTRY]
        assert frames_below_module(err) == [where.split()[0]]
        assert err.__context__ is None

    @pytest.mark.thread_unsafe
    def test_os_deleted(self, mod):
        del mod.os
        with pytest.raises(NameError) as info:
            mod.validate_file_path("/x")
        assert str(info.value) == "name 'os' is not defined"
        assert module_entries(info.value) == [ENTRY]
        builtins.os = RecordingOs(realpath=lambda p: "/builtin/" + p)
        assert mod.validate_file_path("x") == "/builtin/x"


# --------------------------------------------------------------------------
# differential: generated trees and paths against the model
# --------------------------------------------------------------------------

NAMES = ["a", "ab", "b", "l"]
COMPONENTS = NAMES + [".", "..", ""]


def _rel(components):
    return "/".join(components)


link_target = st.one_of(
    st.lists(st.sampled_from(NAMES + [".", ".."]), min_size=1, max_size=3).map(_rel),
    st.sampled_from(["{out}", "{out}/x", "{root}", "{root}/a", "/", "{root}/../outx"]),
    st.lists(st.sampled_from(NAMES), min_size=1, max_size=2).map(lambda c: "{root}/" + _rel(c)),
)
node = st.lists(st.sampled_from(NAMES), min_size=1, max_size=2).map(tuple)
trees = st.fixed_dictionaries({
    "dirs": st.lists(node, max_size=5),
    "files": st.lists(node, max_size=3),
    "links": st.lists(st.tuples(node, link_target), max_size=5),
})
paths = st.tuples(
    st.sampled_from(["", "{root}/", "{out}/", "/"]),
    st.lists(st.sampled_from(COMPONENTS), max_size=4).map(_rel),
    st.sampled_from(["", "/"]),
).map("".join)
bases = st.one_of(
    st.none(),
    st.tuples(
        st.sampled_from(["{root}", "{root}/", "", "."]),
        st.lists(st.sampled_from(NAMES + ["."]), max_size=2).map(_rel),
        st.sampled_from(["", "/"]),
    ).map(lambda t: (t[0] + "/" + t[1] if t[0] and t[1] and not t[0].endswith("/")
                     else t[0] + t[1]) + t[2]),
)


def build(layout, root, out):
    def make(fn, *args):
        try:
            fn(*args)
        except OSError:  # taken, or the parent is not a directory
            pass

    for parts in layout["dirs"]:
        make(os.makedirs, os.path.join(root, *parts), 0o755, True)
    for parts in layout["files"]:
        make(lambda p: open(p, "x").close(), os.path.join(root, *parts))
    for parts, target in layout["links"]:
        make(os.symlink, target.format(root=root, out=out), os.path.join(root, *parts))


class TestDifferential:
    @pytest.mark.thread_unsafe
    @settings(max_examples=250, deadline=None)
    @given(layout=trees, queries=st.lists(st.tuples(paths, bases), min_size=1, max_size=6))
    def test_against_the_model_on_generated_trees(self, mod, layout, queries):
        top = os.path.realpath(tempfile.mkdtemp(prefix="nq-paths-"))
        root, out = os.path.join(top, "tree"), os.path.join(top, "out")
        os.mkdir(root)
        os.mkdir(out)
        cwd = os.getcwd()
        try:
            build(layout, root, out)
            os.chdir(root)
            for path, base_dir in queries:
                path = path.format(root=root, out=out)
                base_dir = None if base_dir is None else base_dir.format(root=root, out=out)
                expected = outcome(model.validate_file_path, path, base_dir)
                if base_dir is not None and outcome(os.path.realpath, base_dir) == ("ok", str, "/"):
                    # a base whose canonical form is the root holds every canonical path
                    expected = outcome(model.validate_file_path, path, None)
                assert outcome(mod.validate_file_path, path, base_dir) == expected, (path, base_dir)
                if base_dir is None and expected[0] == "ok":
                    assert expected[2] == os.path.realpath(path)
        finally:
            os.chdir(cwd)
            shutil.rmtree(top)
