// The native walk behind validate_file_path; see realpath.h.
//
// Two shapes of posixpath.realpath are repeated here, chosen by the code
// of the interpreter's own function (realpath_shapes.h):
//
// - 3.10 to 3.12: _joinrealpath(path, rest) walks the components of rest
//   on a path that stays relative when the name was relative (the system
//   then sees relative names), recursing into each link's target from the
//   link's parent; abspath() finally joins a relative result to getcwd()
//   and normalises it.
// - 3.13 and later: one loop over a stack of components on a path that is absolute
//   from the start (getcwd() first when the name is relative); a link's
//   target is walked from the link's parent, or from '/' when absolute.
//
// Both remember each link by the name it was reached under, with None
// until its target is resolved; meeting an unresolved one again is a loop,
// which 3.13 takes for a plain name, while before the rest of the name is
// joined to it unresolved on the way out of every level.
//
// Where realpath asks lstat whether a name is a link and then readlink for
// its target, one readlink answers both: it succeeds exactly on links, and
// fails with EINVAL on anything else that exists, or with the same ENOENT,
// ENOTDIR, ELOOP or ENAMETOOLONG as lstat, which the same lookup of the
// name gives. Any other
// failure (EACCES may come from a security module that allows lstat) is
// put to lstat itself, and a link that readlink cannot read is left to the
// interpreter.
//
// The work is done on the encoded bytes with the interpreter's lock
// released, as os.lstat releases it. Every piece of the result is separated
// from the next by '/', which no multi-byte sequence contains, so decoding
// the joined bytes gives the same str as joining the decoded pieces.
#include "paths/realpath.h"

#include "paths/fnv.h"
#include "shared/compat.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace nq {
namespace {

// PATH_MAX on Linux: longer names, link targets or working directories are
// left to the interpreter (the system refuses most of them anyway).
constexpr size_t max_path = 4096;
// Distinct links in one walk, and links within links' targets (the
// interpreter before 3.13 recurses once per level); beyond, the
// interpreter's own function decides.
// A level costs the walk a few hundred bytes of C stack, a thousand of them
// less than the interpreter's own frames take for as many levels.
constexpr int max_links = 1024;
constexpr int max_nesting = 1000;
// Names whose answers are kept for the next walk of the same call.
constexpr int max_remembered = 256;
constexpr size_t chunk_size = 16384;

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
    uint64_t hash() const noexcept { return fnv1a(data, size); }
    // The text before the next '/', and the rest after it (str.partition).
    View take_component() noexcept
    {
        const void* slash = std::memchr(data, '/', size);
        size_t length = slash ? static_cast<size_t>(static_cast<const char*>(slash) - data) : size;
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
    void truncate(size_t length) noexcept
    {
        size = length;
        data[size] = '\0';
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

// Copies of names and targets, in chunks that never move.
class Arena {
public:
    Arena() noexcept = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena()
    {
        release();
        PyMem_RawFree(head_);
    }

    bool keep(View text, View& kept) noexcept
    {
        if (head_ == nullptr || head_->size - head_->used < text.size) {
            size_t size = text.size > chunk_size ? text.size : chunk_size;
            auto* chunk = static_cast<Chunk*>(PyMem_RawMalloc(sizeof(Chunk) + size));
            if (chunk == nullptr)
                return false;
            *chunk = {.next = head_, .used = 0, .size = size};
            head_ = chunk;
        }
        char* at = reinterpret_cast<char*>(head_ + 1) + head_->used;
        std::memcpy(at, text.data, text.size);
        head_->used += text.size;
        kept = {at, text.size};
        return true;
    }
    // Forgets every copy; the last chunk stays for the next ones.
    void release() noexcept
    {
        while (head_ != nullptr && head_->next != nullptr) {
            Chunk* next = head_->next;
            PyMem_RawFree(head_);
            head_ = next;
        }
        if (head_ != nullptr)
            head_->used = 0;
    }

private:
    struct Chunk {
        Chunk* next;
        size_t used;
        size_t size;
    };
    Chunk* head_ = nullptr;
};

// A growing array of trivially copyable records.
template <typename T>
class Table {
public:
    Table() noexcept = default;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table() { PyMem_RawFree(items_); }

    int size() const noexcept { return size_; }
    T& operator[](int i) noexcept { return items_[i]; }
    const T& operator[](int i) const noexcept { return items_[i]; }
    bool push(const T& item) noexcept
    {
        if (size_ == capacity_) {
            int capacity = capacity_ == 0 ? 16 : capacity_ * 2;
            void* grown = PyMem_RawRealloc(items_, sizeof(T) * static_cast<size_t>(capacity));
            if (grown == nullptr)
                return false;
            items_ = static_cast<T*>(grown);
            capacity_ = capacity;
        }
        items_[size_++] = item;
        return true;
    }
    void clear() noexcept { size_ = 0; }

private:
    T* items_ = nullptr;
    int size_ = 0;
    int capacity_ = 0;
};

struct Seen {
    View name;      // the link as it was reached
    View resolved;  // its resolved form, once known
    uint64_t hash;
    bool is_resolved;
};

// What the system said about a name.
struct Answer {
    View name;
    View target;  // for a link
    uint64_t hash;
    bool is_link;
};

}  // namespace

struct Workspace {
    PathBuffer path;     // the path resolved so far
    PathBuffer newpath;  // the next name to look at
    PathBuffer other;    // getcwd() and abspath's join
    PathBuffer link;     // what readlink read
    PathBuffer cwd;      // getcwd(), once asked
    bool has_cwd = false;
    Table<Seen> seen;       // of the walk under way
    Table<Answer> answers;  // of the whole call
    Arena seen_names;       // what `seen` points into
    Arena answer_names;     // what `answers` points into
    int nesting = 0;
    int headroom = 0;       // nesting the interpreter could follow
    bool one_loop = false;  // the shape walked (RealpathWalk::one_loop)

    void start_walk() noexcept
    {
        seen.clear();
        seen_names.release();
        nesting = 0;
    }
    void forget() noexcept
    {
        answers.clear();
        answer_names.release();
        has_cwd = false;
    }
};

namespace {

int find_seen(const Workspace& w, View name, uint64_t hash) noexcept
{
    for (int i = 0; i < w.seen.size(); ++i)
        if (w.seen[i].hash == hash && w.seen[i].name.equals(name))
            return i;
    return -1;
}

// Whether newpath is a link, as lstat and readlink would tell: 1 a link
// (its target in `target`), 0 anything else (also when the name cannot be
// looked up, which realpath takes for "not a link"), -1 give up.
int look_up(Workspace& w, uint64_t hash, View& target) noexcept
{
    View name = w.newpath.view();
    for (int i = 0; i < w.answers.size(); ++i) {
        const Answer& known = w.answers[i];
        if (known.hash == hash && known.name.equals(name)) {
            target = known.target;
            return known.is_link ? 1 : 0;
        }
    }
    Answer answer{.name = {}, .target = {nullptr, 0}, .hash = hash, .is_link = false};
    ssize_t length = readlink(w.newpath.data, w.link.data, max_path);
    if (length >= 0) {
        // A target that fills the buffer may have been cut short.
        if (static_cast<size_t>(length) >= max_path ||
            !w.answer_names.keep({w.link.data, static_cast<size_t>(length)}, answer.target))
            return -1;
        answer.is_link = true;
    } else if (errno == EINTR) {
        return -1;  // the interpreter would run signal handlers and retry
    } else if (errno != EINVAL && errno != ENOENT && errno != ENOTDIR && errno != ELOOP &&
               errno != ENAMETOOLONG) {
        struct stat st;
        if (lstat(w.newpath.data, &st) == 0 && S_ISLNK(st.st_mode))
            return -1;  // a link that cannot be read
        if (errno == EINTR)
            return -1;
    }
    target = answer.target;
    if (w.answers.size() < max_remembered && w.answer_names.keep(name, answer.name))
        (void)w.answers.push(answer);
    return answer.is_link ? 1 : 0;
}

// How a walk ended: still on (done or going on), stopped at a loop (3.10
// to 3.12: the rest of the name is joined on unresolved), or given up.
enum class Walked { on, looped, gave_up };

// posixpath.join(path, b) for any b.
bool join_any(PathBuffer& path, View b) noexcept
{
    if (b.size > 0 && b.data[0] == '/')
        return path.assign(b);
    return join_name(path, b);
}

// One component that is neither empty nor '.' nor '..', already joined
// into newpath, with `rest` the part of the name after it: moves path onto
// it, through the link if it is one. `walk` resolves a target from the
// current path.
template <typename Walk>
Walked step(Workspace& w, View rest, Walk walk) noexcept
{
    constexpr Walked gave_up = Walked::gave_up;
    uint64_t hash = w.newpath.view().hash();
    View target;
    int link = look_up(w, hash, target);
    if (link < 0)
        return gave_up;
    if (link == 0)
        return w.path.assign(w.newpath.view()) ? Walked::on : gave_up;
    int found = find_seen(w, w.newpath.view(), hash);
    if (found >= 0 && w.seen[found].is_resolved)
        return w.path.assign(w.seen[found].resolved) ? Walked::on : gave_up;
    if (found >= 0) {
        // A loop: 3.13 takes the link for a name and goes on; before, the
        // rest is joined to it unresolved and every level returns.
        if (!w.path.assign(w.newpath.view()))
            return gave_up;
        if (w.one_loop)
            return Walked::on;
        return join_any(w.path, rest) ? Walked::looped : gave_up;
    }
    Seen entry{.name = {}, .resolved = {}, .hash = hash, .is_resolved = false};
    if (w.seen.size() == max_links || w.nesting == w.headroom ||
        !w.seen_names.keep(w.newpath.view(), entry.name) || !w.seen.push(entry))
        return gave_up;
    int index = w.seen.size() - 1;
    ++w.nesting;
    Walked inner = walk(target);
    --w.nesting;
    if (inner == Walked::gave_up)
        return gave_up;
    if (inner == Walked::looped)
        return join_any(w.path, rest) ? Walked::looped : gave_up;
    w.seen[index].is_resolved = true;
    return w.seen_names.keep(w.path.view(), w.seen[index].resolved) ? Walked::on : gave_up;
}

// getcwd(), asked once per call.
bool current_directory(Workspace& w, PathBuffer& into) noexcept
{
    if (!w.has_cwd) {
        if (getcwd(w.cwd.data, sizeof w.cwd.data) == nullptr)
            return false;
        w.cwd.size = std::strlen(w.cwd.data);
        w.has_cwd = true;
    }
    return w.cwd.size > 0 && w.cwd.data[0] == '/' && into.assign(w.cwd.view());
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
    path.truncate(head);
    return tail_is_parent;
}

// _joinrealpath(path, rest) with strict=False.
Walked join_real_path(Workspace& w, View rest) noexcept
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
                    return Walked::gave_up;
            }
            continue;
        }
        if (!w.newpath.assign(w.path.view()) || !join_name(w.newpath, name))
            return Walked::gave_up;
        Walked walked = step(w, rest, [&w](View target) { return join_real_path(w, target); });
        if (walked != Walked::on)
            return walked;
    }
    return Walked::on;
}

// normpath(path) for an absolute path, in place: one leading slash, or
// two where there are exactly two (POSIX leaves their meaning open).
void normalise_absolute(PathBuffer& path) noexcept
{
    char* data = path.data;
    size_t slashes = path.size >= 2 && data[1] == '/' && (path.size < 3 || data[2] != '/') ? 2 : 1;
    View rest{data, path.size};
    size_t out = slashes;  // the result so far is data[0, out)
    while (rest.size > 0) {
        View name = rest.take_component();
        if (name.size == 0 || name.is("."))
            continue;
        if (name.is("..")) {
            while (out > slashes && data[out - 1] != '/')
                --out;
            if (out > slashes)
                --out;  // the '/' before the dropped name
            continue;
        }
        if (out > slashes)
            data[out++] = '/';
        std::memmove(data + out, name.data, name.size);  // never ahead of rest
        out += name.size;
    }
    path.truncate(out);
}

bool realpath_in_parts(Workspace& w, View name) noexcept
{
    w.path.truncate(0);
    // realpath() goes on to abspath() whether or not a loop stopped the walk.
    if (join_real_path(w, name) == Walked::gave_up)
        return false;
    if (w.path.size == 0 || w.path.data[0] != '/') {
        if (!current_directory(w, w.other) || !join_name(w.other, w.path.view()) ||
            !w.path.assign(w.other.view()))
            return false;
    }
    // The Python normpath before 3.11 and C's _path_normpath since agree on
    // absolute names.
    normalise_absolute(w.path);
    return true;
}

// --- 3.13 ----------------------------------------------------------------------

Walked walk_components(Workspace& w, View rest) noexcept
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
            w.path.truncate(cut > 1 ? cut - 1 : 1);
            continue;
        }
        if (!w.newpath.assign(w.path.view()) ||
            (!w.path.is_root() && !w.newpath.append({"/", 1})) || !w.newpath.append(name))
            return Walked::gave_up;
        auto walk = [&w](View target) {
            if (target.size > 0 && target.data[0] == '/')
                w.path.assign({"/", 1});
            return walk_components(w, target);
        };
        if (step(w, rest, walk) == Walked::gave_up)
            return Walked::gave_up;
    }
    return Walked::on;
}

bool realpath_in_one_loop(Workspace& w, View name) noexcept
{
    if (name.size > 0 && name.data[0] == '/')
        w.path.assign({"/", 1});
    else if (!current_directory(w, w.path))
        return false;
    return walk_components(w, name) != Walked::gave_up;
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
        bytes = {PyBytes_AS_STRING(holder.get()),
                 static_cast<size_t>(PyBytes_GET_SIZE(holder.get()))};
        if (has_surrogates(path)) {
            Ref back = steal(
                PyUnicode_DecodeFSDefaultAndSize(bytes.data, static_cast<Py_ssize_t>(bytes.size)));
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

namespace {

// One workspace kept for the next call, so that a call does not allocate
// one. Where the interpreter lock serialises the calls, one for the
// process: a call that finds it taken (a walk of another thread is under
// way with the lock released) allocates its own. On free-threaded builds
// each thread keeps its own (freed when the thread ends: a workspace is
// raw memory, which needs no thread state), so that threads walking at
// once neither share one nor allocate at every call.
#ifdef Py_GIL_DISABLED
struct SpareWorkspace {
    Workspace* w = nullptr;
    SpareWorkspace() noexcept = default;
    SpareWorkspace(const SpareWorkspace&) = delete;
    SpareWorkspace& operator=(const SpareWorkspace&) = delete;
    ~SpareWorkspace()
    {
        if (w == nullptr)
            return;
        w->~Workspace();
        PyMem_RawFree(w);
    }
};
thread_local SpareWorkspace spare;
Workspace*& spare_workspace() noexcept { return spare.w; }
#else
Workspace* spare = nullptr;
Workspace*& spare_workspace() noexcept { return spare; }
#endif

}  // namespace

NativeRealpath::~NativeRealpath()
{
    if (w_ == nullptr)
        return;
    w_->forget();
    w_->start_walk();
    Workspace*& kept = spare_workspace();
    if (kept == nullptr) {
        kept = w_;
        return;
    }
    w_->~Workspace();
    PyMem_RawFree(w_);
}

void NativeRealpath::forget() noexcept
{
    if (w_ != nullptr)
        w_->forget();
}

Ref NativeRealpath::resolve(PyObject* path, RealpathWalk walk) noexcept
{
    if (walk == RealpathWalk::none)
        return {};
    Ref holder;
    View name;
    if (!encode_name(path, holder, name)) {
        PyErr_Clear();
        return {};
    }
    if (w_ == nullptr) {
        w_ = spare_workspace();
        spare_workspace() = nullptr;
    }
    if (w_ == nullptr) {
        void* memory = PyMem_RawMalloc(sizeof(Workspace));
        if (memory == nullptr)
            return {};
        w_ = new (memory) Workspace;
    }
    Workspace& w = *w_;
    w.start_walk();
    // In parts, each level of links is a Python frame of _joinrealpath.
    w.one_loop = walk == RealpathWalk::one_loop;
    w.headroom = w.one_loop ? max_nesting : compat::recursion_headroom(PyThreadState_Get()) - 20;
    if (w.headroom > max_nesting)
        w.headroom = max_nesting;
    if (w.headroom < 0)
        w.headroom = 0;
    // The walk touches no Python object: other threads run meanwhile, as
    // they do while os.lstat waits for the system.
    PyThreadState* saved = PyEval_SaveThread();
    bool done = w.one_loop ? realpath_in_one_loop(w, name) : realpath_in_parts(w, name);
    PyEval_RestoreThread(saved);
    if (!done)
        return {};
    Ref result =
        steal(PyUnicode_DecodeFSDefaultAndSize(w.path.data, static_cast<Py_ssize_t>(w.path.size)));
    if (!result)
        PyErr_Clear();
    return result;
}

}  // namespace nq
