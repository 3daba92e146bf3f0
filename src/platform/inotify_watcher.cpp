// The change watcher's Linux side: every watcher shares one inotify instance (the per-user
// limit on instances is small), one watch per folder. Whichever watcher thread is reading
// drains the instance and hands each event to the watcher that owns its folder.

#include "platform/dir_watcher.hpp"
#include "platform/timing.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace bc {
namespace {

// Each folder watch asks for entry creation, deletion and change, both halves of a move, and the
// folder's own deletion or unmount; IN_ONLYDIR makes the add fail on anything that is not a
// folder.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                      IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_UNMOUNT | IN_ONLYDIR;

// The root is "" here, so ("", "a") gives "a" while ("sub", "a") gives "sub/a", and a path never
// starts with a slash.
std::string joinRel(const std::string& dir, const char* name) {
    return dir.empty() ? std::string(name) : dir + "/" + name;
}

// The check for '/' after the prefix keeps "ab" from counting as under "a", while "a" itself and
// "a/b" both count.
bool underOrAt(const std::string& path, const std::string& folder) {
    return path == folder ||
           (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

class InotifyWatcher;

// Owns the shared inotify descriptor and maps each watch descriptor to the watchers and relative
// folders it stands for. Every member below is guarded by mutex_, which a reader takes before
// pumping.
class InotifyHub {
public:
    // A function-local static, so it is built on first use and every watcher in the process shares
    // its one descriptor.
    static InotifyHub& instance() {
        static InotifyHub hub;
        return hub;
    }

    int fd() const { return fd_; }
    std::mutex& mutex() { return mutex_; }

    bool attach(InotifyWatcher* w, const std::string& root, int* error);
    void detach(InotifyWatcher* w);
    // Reads everything the kernel holds and resolves moves that waited long enough. Caller
    // holds the mutex.
    void pumpLocked();
    // How long a reader may sleep before a waiting move must be resolved; -1: no limit.
    int pollTimeoutMsLocked() const;

private:
    // errno is kept at construction so that each later attach can report why the instance could
    // not be made.
    InotifyHub() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), fdError_(fd_ < 0 ? errno : 0) {}
    ~InotifyHub() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    // Two watchers whose roots overlap get the same watch descriptor from the kernel, so one
    // descriptor can carry an Owner for each of them.
    struct Owner {
        InotifyWatcher* watcher;
        std::string rel; // folder relative to the watcher's root; "" for the root
    };
    // The IN_MOVED_FROM half of a move, held until its IN_MOVED_TO arrives or its deadline passes.
    struct PendingMove {
        std::uint32_t cookie;
        int wd;
        std::string name;
        bool isDir;
        std::chrono::steady_clock::time_point deadline;
    };

    void handle(const inotify_event& ev);
    void resolvePendingAsRemoved();
    void addTree(InotifyWatcher* w, const std::string& rel, bool reportContent);
    bool addWatch(InotifyWatcher* w, const std::string& rel);
    void dropWatchesUnder(InotifyWatcher* w, const std::string& rel);
    void repoint(InotifyWatcher* w, const std::string& from, const std::string& to);
    bool watchedAt(const InotifyWatcher* w, const std::string& rel) const;
    void warnLimit(InotifyWatcher* w);

    int fd_;
    int fdError_;
    std::mutex mutex_;
    std::unordered_map<int, std::vector<Owner>> wds_;
    // Holds at most one move once handle returns, because any event other than the matching
    // IN_MOVED_TO resolves what waits before a new move is added.
    std::deque<PendingMove> pending_;
    std::unordered_set<InotifyWatcher*> watchers_;
    // The number of distinct watch descriptors, used only in the limit warning.
    std::size_t watchCount_ = 0;
    // The limit warning is given once per process, not once per watcher.
    bool limitWarned_ = false;
};

// One watched tree. The hub fills queue_, lost_ and error_ under its mutex, and Read hands them to
// the caller.
class InotifyWatcher final : public TDirWatcher {
public:
    // The eventfd lets a stop request, or another thread's pump that queued news here, wake this
    // watcher's poll.
    explicit InotifyWatcher(TWatchWarning onWarning)
        : onWarning_(std::move(onWarning)), wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

    ~InotifyWatcher() override {
        if (opened_) {
            InotifyHub::instance().detach(this);
        }
        if (wakeFd_ >= 0) {
            close(wakeFd_);
        }
    }

    // Trailing slashes are trimmed, so "/data//" becomes "/data", while "/" stays as it is.
    bool Open(const std::string& folder, int* error) override {
        root_ = folder;
        while (root_.size() > 1 && root_.back() == '/') {
            root_.pop_back();
        }
        if (wakeFd_ < 0) {
            *error = errno;
            return false;
        }
        // Attach watches the root and every folder below it before Open returns.
        opened_ = InotifyHub::instance().attach(this, root_, error);
        return opened_;
    }

    // Each turn pumps the shared instance and returns an error, then a loss, then changes, in that
    // order of priority. Otherwise it sleeps on the inotify descriptor and its own eventfd,
    // bounded by a waiting move's deadline.
    TWatchRead Read(std::vector<TChangeRecord>& batch, std::stop_token stop, int* error) override {
        batch.clear();
        // Wakes the poll below, so a stop request ends the wait.
        std::stop_callback onStop(stop, [this] { wake(); });
        InotifyHub& hub = InotifyHub::instance();
        for (;;) {
            int timeoutMs = -1;
            {
                std::lock_guard lock(hub.mutex());
                // Whichever thread reads pumps for every watcher; events meant for others are
                // queued to them and their threads are woken.
                hub.pumpLocked();
                if (error_ != 0) {
                    *error = error_;
                    return TWatchRead::Error;
                }
                // After an overflow the queued changes cannot be complete, so they are dropped and
                // the caller learns that changes were lost.
                if (lost_) {
                    lost_ = false;
                    queue_.clear();
                    return TWatchRead::Lost;
                }
                if (!queue_.empty()) {
                    batch.assign(std::make_move_iterator(queue_.begin()),
                                 std::make_move_iterator(queue_.end()));
                    queue_.clear();
                    return TWatchRead::Changes;
                }
                timeoutMs = hub.pollTimeoutMsLocked();
            }
            // Checked after the lock is released and before sleeping, so a stop that came while
            // pumping is not slept through.
            if (stop.stop_requested()) {
                return TWatchRead::Stopped;
            }
            pollfd fds[2] = {{hub.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            // An interrupted poll starts the loop again.
            if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
                *error = errno;
                return TWatchRead::Error;
            }
            // Reading resets the eventfd counter, so the next poll does not return at once.
            if (fds[1].revents & POLLIN) {
                std::uint64_t n;
                [[maybe_unused]] ssize_t r = ::read(wakeFd_, &n, sizeof n);
            }
        }
    }

    // Called by the hub under its mutex.
    const std::string& root() const { return root_; }
    void push(TChangeAction action, std::string rel, bool folder) {
        queue_.push_back({action, std::move(rel), folder});
    }
    // Only the first error is kept.
    void fail(int error) {
        if (error_ == 0) {
            error_ = error;
        }
    }
    void markLost() { lost_ = true; }
    // pumpLocked wakes only the watchers for which this is true.
    bool hasNews() const { return !queue_.empty() || lost_ || error_ != 0; }
    void warn(const std::string& message) {
        if (onWarning_) {
            onWarning_(message);
        }
    }
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
    }

private:
    TWatchWarning onWarning_;
    int wakeFd_;
    std::string root_;
    bool opened_ = false;
    std::vector<TChangeRecord> queue_;
    bool lost_ = false;
    int error_ = 0;
};

// The root is watched without IN_DONT_FOLLOW, unlike the folders below it. addTree then watches
// its subfolders without reporting their content.
bool InotifyHub::attach(InotifyWatcher* w, const std::string& root, int* error) {
    if (fd_ < 0) {
        *error = fdError_;
        return false;
    }
    std::lock_guard lock(mutex_);
    // The root may be a symbolic link: it is the folder the user chose.
    const int wd = inotify_add_watch(fd_, root.c_str(), kFolderMask);
    if (wd < 0) {
        *error = errno;
        return false;
    }
    // A new owner list means a new kernel watch; an existing one means another watcher already
    // watches the same folder.
    auto& owners = wds_[wd];
    if (owners.empty()) {
        ++watchCount_;
    }
    owners.push_back({w, ""});
    watchers_.insert(w);
    addTree(w, "", false);
    return true;
}

// Drops every owner entry of w; a kernel watch goes only when no other watcher still owns it.
void InotifyHub::detach(InotifyWatcher* w) {
    std::lock_guard lock(mutex_);
    dropWatchesUnder(w, "");
    watchers_.erase(w);
}

// IN_DONT_FOLLOW keeps symbolic links inside the tree from being followed. The same watcher is
// never listed twice for one descriptor.
bool InotifyHub::addWatch(InotifyWatcher* w, const std::string& rel) {
    const std::string full = w->root() + "/" + rel;
    const int wd = inotify_add_watch(fd_, full.c_str(), kFolderMask | IN_DONT_FOLLOW);
    if (wd < 0) {
        // ENOSPC here means the per-user watch limit was reached.
        if (errno == ENOSPC) {
            warnLimit(w);
        }
        return false;
    }
    auto& owners = wds_[wd];
    if (owners.empty()) {
        ++watchCount_;
    }
    const bool known =
        std::any_of(owners.begin(), owners.end(), [w](const Owner& o) { return o.watcher == w; });
    if (!known) {
        owners.push_back({w, rel});
    }
    return true;
}

// If the procfs file cannot be read, "unknown" is left in the message.
void InotifyHub::warnLimit(InotifyWatcher* w) {
    if (limitWarned_) {
        return;
    }
    limitWarned_ = true;
    std::string limit = "unknown";
    std::ifstream("/proc/sys/fs/inotify/max_user_watches") >> limit;
    w->warn("The limit on watched folders was reached: " + std::to_string(watchCount_) +
            " in use, limit " + limit +
            ". Changes in the folders not watched are found by the next synchronise. Raise "
            "the limit with: sysctl fs.inotify.max_user_watches=<number>");
}

// Watches every folder below rel (not rel itself, unless it is new) and, for a folder that
// appeared while we watched, reports what it already holds as added.
void InotifyHub::addTree(InotifyWatcher* w, const std::string& rel, bool reportContent) {
    // Depth-first with an explicit stack; a folder is descended only when its watch was added, so
    // folders past the limit are not scanned.
    std::vector<std::string> folders{rel};
    while (!folders.empty()) {
        const std::string dir = std::move(folders.back());
        folders.pop_back();
        const std::string full = dir.empty() ? w->root() : w->root() + "/" + dir;
        const int dfd =
            open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dir.empty() ? 0 : O_NOFOLLOW));
        if (dfd < 0) {
            continue;
        }
        // On success fdopendir takes dfd over and closedir closes it; on failure it must be closed
        // here.
        DIR* d = fdopendir(dfd);
        if (!d) {
            close(dfd);
            continue;
        }
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
                continue;
            }
            struct stat st {};
            // With AT_SYMLINK_NOFOLLOW a link to a folder is seen as a link, so it is reported as
            // a non-folder and not descended.
            if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            std::string child = joinRel(dir, e->d_name);
            // For a new folder, entries made before its watch existed produce no events, so they
            // are reported here as added.
            if (reportContent) {
                w->push(TChangeAction::Added, child, S_ISDIR(st.st_mode));
            }
            if (S_ISDIR(st.st_mode) && addWatch(w, child)) {
                folders.push_back(std::move(child));
            }
        }
        closedir(d);
    }
}

// An empty rel drops all of w's owners; rel "a" drops "a" and "a/b" but keeps "ab".
void InotifyHub::dropWatchesUnder(InotifyWatcher* w, const std::string& rel) {
    for (auto it = wds_.begin(); it != wds_.end();) {
        auto& owners = it->second;
        std::erase_if(owners, [&](const Owner& o) {
            return o.watcher == w && (rel.empty() || underOrAt(o.rel, rel));
        });
        if (owners.empty()) {
            // The descriptor leaves the map first, so the IN_IGNORED the kernel sends for it is
            // not found in handle and is skipped.
            inotify_rm_watch(fd_, it->first);
            --watchCount_;
            it = wds_.erase(it);
        } else {
            ++it;
        }
    }
}

bool InotifyHub::watchedAt(const InotifyWatcher* w, const std::string& rel) const {
    for (const auto& [wd, owners] : wds_) {
        for (const Owner& o : owners) {
            if (o.watcher == w && o.rel == rel) {
                return true;
            }
        }
    }
    return false;
}

// A renamed folder keeps its watch descriptor, so only the relative paths change: from "a" to "b"
// turns "a/c" into "b/c".
void InotifyHub::repoint(InotifyWatcher* w, const std::string& from, const std::string& to) {
    for (auto& [wd, owners] : wds_) {
        for (Owner& o : owners) {
            if (o.watcher == w && underOrAt(o.rel, from)) {
                o.rel = to + o.rel.substr(from.size());
            }
        }
    }
}

int InotifyHub::pollTimeoutMsLocked() const {
    if (pending_.empty()) {
        return -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        pending_.front().deadline - std::chrono::steady_clock::now());
    // The cast truncates and one is added, so poll wakes just after the deadline, never before:
    // 0.4 ms left gives 0 + 1 = 1 ms.
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0) + 1);
}

// A move whose second half never came took the entry out of every watched tree, so each owner of
// its source folder sees it as removed.
void InotifyHub::resolvePendingAsRemoved() {
    for (const PendingMove& m : pending_) {
        auto it = wds_.find(m.wd);
        if (it == wds_.end()) {
            continue;
        }
        // A copy, because dropWatchesUnder may erase this very entry.
        const auto owners = it->second; // dropWatchesUnder may change the map
        for (const Owner& o : owners) {
            const std::string rel = joinRel(o.rel, m.name.c_str());
            o.watcher->push(TChangeAction::Removed, rel, m.isDir);
            if (m.isDir) {
                dropWatchesUnder(o.watcher, rel); // it now lives outside the tree
            }
        }
    }
    pending_.clear();
}

void InotifyHub::handle(const inotify_event& ev) {
    // The kernel dropped events, so no pending move can be paired any more and every watcher must
    // rescan.
    if (ev.mask & IN_Q_OVERFLOW) {
        pending_.clear();
        for (InotifyWatcher* w : watchers_) {
            w->markLost();
        }
        return;
    }
    // A move's two halves follow each other; anything else means the old name left the tree.
    if (!pending_.empty() && !((ev.mask & IN_MOVED_TO) && ev.cookie == pending_.front().cookie)) {
        resolvePendingAsRemoved();
    }
    auto it = wds_.find(ev.wd);
    if (it == wds_.end()) {
        return;
    }
    // The kernel ended this watch. A watcher fails only when its root is gone; a lost subfolder
    // watch just leaves the map.
    if (ev.mask & IN_IGNORED) {
        for (const Owner& o : it->second) {
            if (o.rel.empty()) {
                o.watcher->fail(ENOENT);
            }
        }
        --watchCount_;
        wds_.erase(it);
        return;
    }
    // Only a root's deletion or unmount matters here; a subfolder's deletion is reported through
    // its parent's IN_DELETE.
    if (ev.mask & (IN_UNMOUNT | IN_DELETE_SELF)) {
        for (const Owner& o : it->second) {
            if (o.rel.empty()) {
                o.watcher->fail((ev.mask & IN_UNMOUNT) ? ENODEV : ENOENT);
            }
        }
        return;
    }
    if (ev.len == 0) {
        return; // the folder itself changed: nothing to copy
    }
    const bool isDir = ev.mask & IN_ISDIR;
    const auto owners = it->second; // addTree and dropWatchesUnder may change the map
    // The move waits timing().movedOutWait for its other half.
    if (ev.mask & IN_MOVED_FROM) {
        pending_.push_back({ev.cookie, ev.wd, ev.name, isDir,
                            std::chrono::steady_clock::now() + timing().movedOutWait});
        return;
    }
    // Any move still waiting here carries this event's cookie, since the check above resolved
    // every other one.
    if (ev.mask & IN_MOVED_TO) {
        std::vector<Owner> fromOwners;
        std::string fromName;
        if (!pending_.empty()) {
            const PendingMove m = pending_.front();
            pending_.clear();
            fromName = m.name;
            if (auto f = wds_.find(m.wd); f != wds_.end()) {
                fromOwners = f->second;
            }
        }
        // A watcher that owns both the source and the target folder sees a rename; one that owns
        // only the target sees an entry added from outside.
        for (const Owner& o : owners) {
            const std::string rel = joinRel(o.rel, ev.name);
            auto from = std::find_if(fromOwners.begin(), fromOwners.end(),
                                     [&](const Owner& f) { return f.watcher == o.watcher; });
            if (from != fromOwners.end()) {
                const std::string oldRel = joinRel(from->rel, fromName.c_str());
                o.watcher->push(TChangeAction::OldName, oldRel, isDir);
                o.watcher->push(TChangeAction::NewName, rel, isDir);
                if (isDir) {
                    repoint(o.watcher, oldRel, rel);
                    // Renamed before its creation was read, the folder never got a watch
                    // (its old name was gone): watch it now and report what it holds.
                    if (!watchedAt(o.watcher, rel) && addWatch(o.watcher, rel)) {
                        addTree(o.watcher, rel, true);
                    }
                }
                // Erased, so the owners left over are the watchers that saw only the old name.
                fromOwners.erase(from);
            } else {
                o.watcher->push(TChangeAction::Added, rel, isDir);
                if (isDir && addWatch(o.watcher, rel)) {
                    addTree(o.watcher, rel, true);
                }
            }
        }
        // Watchers that saw only the old name lost the entry to another tree.
        for (const Owner& f : fromOwners) {
            const std::string oldRel = joinRel(f.rel, fromName.c_str());
            f.watcher->push(TChangeAction::Removed, oldRel, isDir);
            if (isDir) {
                dropWatchesUnder(f.watcher, oldRel);
            }
        }
        return;
    }
    // Content changes are reported for files only; a change on a folder entry is ignored.
    for (const Owner& o : owners) {
        std::string rel = joinRel(o.rel, ev.name);
        if (ev.mask & IN_CREATE) {
            o.watcher->push(TChangeAction::Added, rel, isDir);
            if (isDir && addWatch(o.watcher, rel)) {
                addTree(o.watcher, rel, true);
            }
        } else if (ev.mask & IN_DELETE) {
            o.watcher->push(TChangeAction::Removed, rel, isDir);
        } else if (!isDir && (ev.mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE))) {
            o.watcher->push(TChangeAction::Modified, std::move(rel), false);
        }
    }
}

void InotifyHub::pumpLocked() {
    // 64 KiB is aligned for inotify_event, so the casts below read whole headers.
    alignas(inotify_event) char buf[65536];
    for (;;) {
        // The descriptor is non-blocking, so read ends with EAGAIN once the kernel queue is empty.
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
            break; // EAGAIN: drained
        }
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            handle(*ev);
            // Each record is a header followed by ev->len bytes of padded name.
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    // Checked once after draining, so a move whose partner was in this read is paired first.
    if (!pending_.empty() && std::chrono::steady_clock::now() >= pending_.front().deadline) {
        resolvePendingAsRemoved();
    }
    // A thread sleeping in poll learns of events another thread read only through its eventfd.
    for (InotifyWatcher* w : watchers_) {
        if (w->hasNews()) {
            w->wake();
        }
    }
}

} // namespace

// Returns the watcher unopened; Open attaches it to the shared instance.
std::unique_ptr<TDirWatcher> MakeInotifyWatcher(TWatchWarning onWarning) {
    return std::make_unique<InotifyWatcher>(std::move(onWarning));
}

} // namespace bc
