// The native walk behind validate_file_path; see realpath.h.
//
// Two shapes of posixpath.realpath are repeated here, chosen by the
// interpreter this module is built for (compat::realpath_is_one_loop):
//
// - 3.10 to 3.12: _joinrealpath(path, rest) walks the components of rest
//   on a path that stays relative when the name was relative (lstat and
//   readlink then see relative names), recursing into each link's target
//   from the link's parent; abspath() finally joins a relative result to
//   getcwd() and normalises it.
// - 3.13: one loop over a stack of components on a path that is absolute
//   from the start (getcwd() first when the name is relative); a link's
//   target is walked from the link's parent, or from '/' when absolute.
//
// Both remember each link by the name it was reached under, with None
// until its target is resolved; meeting an unresolved one again is a loop.
// The work is done on the encoded bytes with the interpreter's lock
// released, as os.lstat releases it. Every piece of the result is separated
// from the next by '/', which no multi-byte sequence contains, so decoding
// the joined bytes gives the same str as joining the decoded pieces.
#include "realpath.h"

#include "compat.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace nq {
namespace {

// PATH_MAX on Linux: longer names, link targets or working directories are
// left to the interpreter (the system refuses most of them anyway).
constexpr size_t max_path = 4096;
// Links followed in one walk; more (long chains, loops) go to the
// interpreter, which decides what they mean.
constexpr int max_links = 8;
// Room for the names of the links met, their resolved forms and targets.
constexpr size_t arena_size = 6 * max_path;

struct View {
    const char* data;
    size_t size;

    bool is(const char* text) const noexcept
    {
        return size == std::strlen(text) && std::memcmp(data, text, size) == 0;
    }
    bool equals(View other) const noexcept
    {
        return size == other.size && std::memcmp(data, other.data, size) == 0;
    }
    // The text before the next '/', and the rest after it (str.partition).
    View take_component() noexcept
    {
        const void* slash = std::memchr(data, '/', size);
        size_t length = slash ? static_cast<const char*>(slash) - data : size;
        View name{data, length};
        size_t skip = slash ? length + 1 : length;
        data += skip;
        size -= skip;
        return name;
    }
};

// A path being built, NUL-terminated for the system calls.
struct PathBuffer {
    char data[max_path + 1];
    size_t size = 0;

    View view() const noexcept { return {data, size}; }
    bool assign(View text) noexcept
    {
        if (text.size > max_path)
            return false;
        std::memmove(data, text.data, text.size);
        size = text.size;
        data[size] = '\0';
        return true;
    }
    bool append(View text) noexcept
    {
        if (size + text.size > max_path)
            return false;
        std::memcpy(data + size, text.data, text.size);
        size += text.size;
        data[size] = '\0';
        return true;
    }
    bool ends_with_slash() const noexcept { return size > 0 && data[size - 1] == '/'; }
    bool is_root() const noexcept { return size == 1 && data[0] == '/'; }
};

// posixpath.join(path, name) for one name that does not begin with '/'.
bool join_name(PathBuffer& path, View name) noexcept
{
    if (path.size > 0 && !path.ends_with_slash() && !path.append({"/", 1}))
        return false;
    return path.append(name);
}

struct Seen {
    View name;      // the link as it was reached
    View resolved;  // its resolved form, once known
    bool is_resolved;
};

struct Workspace {
    PathBuffer path;     // the path resolved so far
    PathBuffer newpath;  // the next name to look at
    PathBuffer other;    // getcwd() and abspath's join
    Seen seen[max_links];
    int seen_count = 0;
    char arena[arena_size];
    size_t arena_used = 0;

    bool keep(View text, View& kept) noexcept
    {
        if (arena_size - arena_used < text.size)
            return false;
        char* at = arena + arena_used;
        std::memcpy(at, text.data, text.size);
        arena_used += text.size;
        kept = {at, text.size};
        return true;
    }
    int find_seen(View name) const noexcept
    {
        for (int i = 0; i < seen_count; ++i)
            if (seen[i].name.equals(name))
                return i;
        return -1;
    }
    // os.readlink(newpath), kept in the arena.
    bool read_link(View& target) noexcept
    {
        size_t room = arena_size - arena_used;
        if (room > max_path)
            room = max_path;
        ssize_t length = readlink(newpath.data, arena + arena_used, room);
        // A target that fills the room may have been cut short.
        if (length < 0 || static_cast<size_t>(length) >= room)
            return false;
        target = {arena + arena_used, static_cast<size_t>(length)};
        arena_used += static_cast<size_t>(length);
        return true;
    }
};

// What lstat says about newpath: 1 a link, 0 something else or an error
// (which realpath takes for "not a link"), -1 interrupted (the interpreter
// would run signal handlers and retry).
int is_link(const PathBuffer& name) noexcept
{
    struct stat st;
    if (lstat(name.data, &st) == 0)
        return S_ISLNK(st.st_mode) ? 1 : 0;
    return errno == EINTR ? -1 : 0;
}

// Starts following the link at newpath: its target, and the entry that
// will hold its resolved form. False where the walk gives up.
bool enter_link(Workspace& w, int& entry, View& target) noexcept
{
    if (w.seen_count == max_links)
        return false;
    Seen& seen = w.seen[w.seen_count];
    if (!w.keep(w.newpath.view(), seen.name))
        return false;
    seen.is_resolved = false;
    entry = w.seen_count++;
    return w.read_link(target);
}

bool leave_link(Workspace& w, int entry) noexcept
{
    Seen& seen = w.seen[entry];
    seen.is_resolved = true;
    return w.keep(w.path.view(), seen.resolved);
}

// One component that is neither empty nor '.' nor '..', already joined
// into newpath: moves path onto it, through the link if it is one.
// `walk` resolves a target from the current path.
template <typename Walk>
bool step(Workspace& w, Walk walk) noexcept
{
    int link = is_link(w.newpath);
    if (link < 0)
        return false;
    if (link == 0)
        return w.path.assign(w.newpath.view());
    int found = w.find_seen(w.newpath.view());
    if (found >= 0)  // resolved before, or a loop
        return w.seen[found].is_resolved && w.path.assign(w.seen[found].resolved);
    int entry;
    View target;
    if (!enter_link(w, entry, target) || !walk(target))
        return false;
    return leave_link(w, entry);
}

// --- 3.10 to 3.12 --------------------------------------------------------------

// posixpath.split(path)[0] as the new path; true when the tail was '..'.
bool drop_last(PathBuffer& path) noexcept
{
    size_t cut = path.size;
    while (cut > 0 && path.data[cut - 1] != '/')
        --cut;
    bool tail_is_parent = View{path.data + cut, path.size - cut}.is("..");
    size_t head = cut;
    bool all_slashes = true;
    for (size_t i = 0; i < head && all_slashes; ++i)
        all_slashes = path.data[i] == '/';
    if (head > 0 && !all_slashes)
        while (head > 0 && path.data[head - 1] == '/')
            --head;
    path.size = head;
    path.data[head] = '\0';
    return tail_is_parent;
}

// _joinrealpath(path, rest) with strict=False; false where it gives up.
bool join_real_path(Workspace& w, View rest) noexcept
{
    if (rest.size > 0 && rest.data[0] == '/') {
        rest = {rest.data + 1, rest.size - 1};
        w.path.assign({"/", 1});
    }
    while (rest.size > 0) {
        View name = rest.take_component();
        if (name.size == 0 || name.is("."))
            continue;
        if (name.is("..")) {
            if (w.path.size == 0) {
                w.path.assign({"..", 2});
            } else if (drop_last(w.path)) {
                if (!join_name(w.path, {"..", 2}) || !join_name(w.path, {"..", 2}))
                    return false;
            }
            continue;
        }
        if (!w.newpath.assign(w.path.view()) || !join_name(w.newpath, name))
            return false;
        if (!step(w, [&w](View target) { return join_real_path(w, target); }))
            return false;
    }
    return true;
}

// normpath(path) for a path that begins with exactly one '/', in place.
void normalise_absolute(PathBuffer& path) noexcept
{
    View rest{path.data, path.size};
    size_t out = 0;  // the result so far is data[0, out), without the root
    char* data = path.data;
    while (rest.size > 0) {
        View name = rest.take_component();
        if (name.size == 0 || name.is("."))
            continue;
        if (name.is("..")) {
            while (out > 0 && data[out - 1] != '/')
                --out;
            if (out > 0)
                --out;  // the '/' before the dropped name
            continue;
        }
        data[out++] = '/';
        std::memmove(data + out, name.data, name.size);  // never ahead of rest
        out += name.size;
    }
    if (out == 0)
        data[out++] = '/';
    path.size = out;
    data[out] = '\0';
}

// getcwd() into `into`; false unless it gives an absolute path.
bool current_directory(PathBuffer& into) noexcept
{
    if (getcwd(into.data, sizeof into.data) == nullptr)
        return false;
    into.size = std::strlen(into.data);
    return into.size > 0 && into.data[0] == '/';
}

bool realpath_in_parts(Workspace& w, View name) noexcept
{
    if (!join_real_path(w, name))
        return false;
    // abspath: a relative result is joined to the working directory.
    if (w.path.size == 0 || w.path.data[0] != '/') {
        if (!current_directory(w.other) || !join_name(w.other, w.path.view()) ||
            !w.path.assign(w.other.view()))
            return false;
    }
    // Both normpaths (the Python one, and C's _path_normpath from 3.11)
    // agree on these names; two leading slashes never arise here.
    if (w.path.size > 1 && w.path.data[1] == '/')
        return false;
    normalise_absolute(w.path);
    return true;
}

// --- 3.13 ----------------------------------------------------------------------

bool walk_components(Workspace& w, View rest) noexcept
{
    while (rest.size > 0) {
        View name = rest.take_component();
        if (name.size == 0 || name.is("."))
            continue;
        if (name.is("..")) {
            // path[:path.rindex('/')] or '/'
            size_t cut = w.path.size;
            while (cut > 0 && w.path.data[cut - 1] != '/')
                --cut;
            size_t keep = cut > 1 ? cut - 1 : 1;
            w.path.size = keep;
            w.path.data[keep] = '\0';
            continue;
        }
        if (!w.newpath.assign(w.path.view()) ||
            (!w.path.is_root() && !w.newpath.append({"/", 1})) || !w.newpath.append(name))
            return false;
        auto walk = [&w](View target) {
            if (target.size > 0 && target.data[0] == '/')
                w.path.assign({"/", 1});
            return walk_components(w, target);
        };
        if (!step(w, walk))
            return false;
    }
    return true;
}

bool realpath_in_one_loop(Workspace& w, View name) noexcept
{
    if (name.size > 0 && name.data[0] == '/') {
        w.path.assign({"/", 1});
    } else if (!current_directory(w.path)) {
        return false;
    }
    return walk_components(w, name);
}

// --- the str around the walk ---------------------------------------------------

// True when the str has a surrogate code point: only then can encoding and
// decoding fail to give it back.
bool has_surrogates(PyObject* str) noexcept
{
    int kind = PyUnicode_KIND(str);
    if (kind == PyUnicode_1BYTE_KIND)
        return false;
    const void* data = PyUnicode_DATA(str);
    Py_ssize_t length = PyUnicode_GET_LENGTH(str);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF)
            return true;
    }
    return false;
}

// The name as os encodes it, when decoding gives the very same str back.
bool encode_name(PyObject* path, Ref& holder, View& bytes) noexcept
{
    if (compat::ready(path) < 0)
        return false;
    if (PyUnicode_GET_LENGTH(path) > static_cast<Py_ssize_t>(max_path))
        return false;
    if (PyUnicode_IS_ASCII(path)) {
        bytes = {static_cast<const char*>(PyUnicode_DATA(path)),
                 static_cast<size_t>(PyUnicode_GET_LENGTH(path))};
    } else {
        holder = steal(PyUnicode_EncodeFSDefault(path));
        if (!holder)
            return false;
        bytes = {PyBytes_AS_STRING(holder.get()), static_cast<size_t>(PyBytes_GET_SIZE(holder.get()))};
        if (has_surrogates(path)) {
            Ref back = steal(PyUnicode_DecodeFSDefaultAndSize(bytes.data, bytes.size));
            if (!back)
                return false;
            int same = PyUnicode_Compare(back.get(), path);
            if (same != 0 || PyErr_Occurred())
                return false;
        }
    }
    return bytes.size <= max_path && std::memchr(bytes.data, '\0', bytes.size) == nullptr;
}

}  // namespace

Ref resolve_natively(PyObject* path) noexcept
{
    if constexpr (!compat::realpath_is_mirrored)
        return {};
    Ref holder;
    View name;
    if (!encode_name(path, holder, name)) {
        PyErr_Clear();
        return {};
    }
    auto* w = static_cast<Workspace*>(PyMem_RawMalloc(sizeof(Workspace)));
    if (w == nullptr)
        return {};
    new (w) Workspace;
    bool done;
    Py_BEGIN_ALLOW_THREADS
    if constexpr (compat::realpath_is_one_loop)
        done = realpath_in_one_loop(*w, name);
    else
        done = realpath_in_parts(*w, name);
    Py_END_ALLOW_THREADS
    Ref result;
    if (done) {
        result = steal(PyUnicode_DecodeFSDefaultAndSize(w->path.data, w->path.size));
        if (!result)
            PyErr_Clear();
    }
    PyMem_RawFree(w);
    return result;
}

}  // namespace nq
