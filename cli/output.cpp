#include "output.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quote.h"

namespace hkcli {
namespace {

const char *const program = "hkiconv";

enum class kind {
    descriptor, // written directly: standard output, a named descriptor, a device, a FIFO
    replace,    // a temporary file, put in the file's place at the end
    in_place,   // a temporary file, copied into the file at the end
};

struct output_state {
    int fd = STDOUT_FILENO;
    kind how = kind::descriptor;
    bool own_fd = false; // opened here, so closed here
    std::string shown = "standard output";
    std::string target;  // the regular file replaced or updated
    bool exists = false; // ... and it was there already, with this status:
    struct stat target_st{};
    bool unnamed = false; // the temporary file has no name until it is linked in
    bool failed = false;  // a write error was reported
    // A replacing file is synced before it takes the target's place. Its
    // writeback is started as the output grows, so that the disk writes
    // while the conversion goes on and the last sync has little left (on a
    // 1 GiB file that sync was a third of the run).
    off_t written_to = 0;  // where write_output has written up to
    off_t kicked_to = 0;   // writeback started for the file before this
};




output_state out;

constexpr off_t writeback_step = off_t{8} << 20;

void start_writeback(off_t from, off_t to) {
    if (out.how != kind::replace) return;
    // Only a hint: an error shows at the sync.
    (void)sync_file_range(out.fd, from, to - from, SYNC_FILE_RANGE_WRITE);
}

// The name of a temporary file while it has one. A signal that ends the
// run removes it; only async-signal-safe calls touch it in the handler.
char temp_path[PATH_MAX];
volatile std::sig_atomic_t temp_active = 0;

extern "C" void remove_temp_and_die(int sig) {
    if (temp_active) unlink(temp_path);
    // SA_RESETHAND has put the default action back; the signal is blocked
    // while this runs and ends the process when the handler returns.
    raise(sig);
}

// Every signal whose default action ends the process and that can be
// caught, unless it was inherited ignored (nohup's SIGHUP stays ignored).
void remove_temp_on_fatal_signals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int sig = 1; sig < NSIG; ++sig) {
        switch (sig) {
        case SIGKILL: case SIGSTOP: case SIGCHLD: case SIGCONT: case SIGURG: case SIGWINCH:
        case SIGTSTP: case SIGTTIN: case SIGTTOU:
            continue;
        default: break;
        }
        struct sigaction old{};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction action{};
        action.sa_handler = remove_temp_and_die;
        action.sa_flags = static_cast<int>(SA_RESETHAND);
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr); // the C library's own signals refuse; fine
    }
}

// Holds off every signal on this thread while a temporary file gets or
// loses its name, so that no signal falls between the two steps.
class signals_held {
public:
    signals_held() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old_);
    }
    ~signals_held() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    signals_held(const signals_held &) = delete;
    signals_held &operator=(const signals_held &) = delete;

private:
    sigset_t old_;
};

void say(const std::string &what, int error) {
    std::fprintf(stderr, "%s: %s: %s\n", program, what.c_str(), std::strerror(error));
}

// The descriptor that a name of one stands for, or -1: opening
// /proc/self/fd/N anew would start a second file offset (and truncate),
// where the caller means the descriptor as it is.
int descriptor_number(const char *file) {
    if (std::strcmp(file, "/dev/stdin") == 0) return STDIN_FILENO;
    if (std::strcmp(file, "/dev/stdout") == 0) return STDOUT_FILENO;
    if (std::strcmp(file, "/dev/stderr") == 0) return STDERR_FILENO;
    const char *digits = nullptr;
    for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"})
        if (std::strncmp(file, prefix, std::strlen(prefix)) == 0) digits = file + std::strlen(prefix);
    if (digits == nullptr || *digits == '\0') return -1;
    long n = 0;
    for (const char *d = digits; *d != '\0'; ++d) {
        if (*d < '0' || *d > '9' || n > INT_MAX / 10) return -1;
        n = n * 10 + (*d - '0');
    }
    return n <= INT_MAX ? static_cast<int>(n) : -1;
}

// "dir/" of "dir/name", "" for a bare name.
std::string directory_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file a name ends at through any symbolic links, also when the last
// link dangles: that file is the one written. Status in *st when it exists.
bool follow_links(const char *file, std::string *path, bool *exists, struct stat *st) {
    *path = file;
    for (int links = 0;; ++links) {
        if (lstat(path->c_str(), st) != 0) {
            if (errno != ENOENT) return false;
            *exists = false;
            return true;
        }
        if (!S_ISLNK(st->st_mode)) {
            *exists = true;
            return true;
        }
        if (links == 40) {
            errno = ELOOP;
            return false;
        }
        char link[PATH_MAX];
        ssize_t len = readlink(path->c_str(), link, sizeof link - 1);
        if (len < 0) return false;
        link[len] = '\0';
        *path = link[0] == '/' ? std::string(link) : directory_of(*path) + link;
    }
}

bool create_temp() {
    remove_temp_on_fatal_signals();
    std::string dir = directory_of(out.target);
    // An unnamed file leaves nothing behind whatever ends the process, even
    // SIGKILL. One that replaces a file is linked in through /proc at the
    // end; one that is copied back never needs a name.
    if (out.how == kind::in_place || access("/proc/self/fd", X_OK) == 0) {
        out.fd = open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (out.fd >= 0) {
            out.unnamed = true;
            return true;
        }
        // Old kernels and some file systems do not have them.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    }
    int n = std::snprintf(temp_path, sizeof temp_path, "%s.hkiconv-XXXXXX", dir.c_str());
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof temp_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    signals_held held;
    out.fd = mkostemp(temp_path, O_CLOEXEC);
    if (out.fd < 0) return false;
    temp_active = 1;
    return true;
}

// The replacement gets the replaced file's owner, group and mode, so that
// converting a file does not change who may read or run it. Where the owner
// or group cannot be kept, the setuid and setgid bits go, as the kernel
// drops them when someone else writes such a file.
bool set_owner_and_mode() {
    mode_t mode;
    if (out.exists) {
        mode = out.target_st.st_mode & 07777;
        struct stat now{};
        if (fstat(out.fd, &now) != 0) return false;
        if (now.st_uid != out.target_st.st_uid || now.st_gid != out.target_st.st_gid) {
            if (fchown(out.fd, out.target_st.st_uid, out.target_st.st_gid) != 0 &&
                now.st_gid != out.target_st.st_gid &&
                fchown(out.fd, static_cast<uid_t>(-1), out.target_st.st_gid) != 0) {
                // Neither can be kept.
            }
            if (fstat(out.fd, &now) != 0) return false;
            if (now.st_uid != out.target_st.st_uid || now.st_gid != out.target_st.st_gid)
                mode &= static_cast<mode_t>(~(S_ISUID | S_ISGID));
        }
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    return fchmod(out.fd, mode) == 0;
}

// Gives the unnamed file a temporary name beside the target, to be renamed
// over it: linkat cannot replace a name.
bool link_unnamed() {
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", out.fd);
    std::string dir = directory_of(out.target);
    for (unsigned attempt = 0;; ++attempt) {
        int n = std::snprintf(temp_path, sizeof temp_path, "%s.hkiconv-%ld-%u", dir.c_str(),
                              static_cast<long>(getpid()), attempt);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof temp_path) {
            errno = ENAMETOOLONG;
            return false;
        }
        if (linkat(AT_FDCWD, proc_path, AT_FDCWD, temp_path, AT_SYMLINK_FOLLOW) == 0) {
            temp_active = 1;
            return true;
        }
        if (errno != EEXIST || attempt == 100) return false;
    }
}

void remove_temp() {
    signals_held held;
    if (temp_active) unlink(temp_path);
    temp_active = 0;
}

bool replace_target() {
    if (!set_owner_and_mode() || fsync(out.fd) != 0) return false;
    signals_held held;
    if (out.unnamed && !link_unnamed()) return false;
    if (rename(temp_path, out.target.c_str()) != 0) return false;
    temp_active = 0;
    return true;
}

// Copies the finished conversion into the file itself, so that all its
// names see the new content. Room for the whole of it is asked for first,
// so a full disk is found before the file is changed.
bool update_in_place(bool *touched) {
    struct stat st{};
    if (fstat(out.fd, &st) != 0) return false;
    int fd = open(out.target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    bool ok = true;
    if (st.st_size > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        ok = false;
    static char buf[64 * 1024];
    for (off_t at = 0; ok && at < st.st_size;) {
        ssize_t n = pread(out.fd, buf, sizeof buf, at);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) errno = EIO;
            ok = false;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = pwrite(fd, buf + done, static_cast<std::size_t>(n - done), at + done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            *touched = true;
            done += w;
        }
        at += n;
    }
    if (ok && ftruncate(fd, st.st_size) != 0) ok = false;
    else if (ok) *touched = true;
    ok = ok && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    errno = error;
    return ok;
}

[[noreturn]] void end_by_sigpipe() {
    // Whatever disposition was inherited: a reader that went away ends the
    // writer as it ends the standard tools, without a message.
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    raise(SIGPIPE);
    _exit(128 + SIGPIPE);
}

}  // namespace

bool open_output(const char *file) {
    if (file == nullptr || std::strcmp(file, "-") == 0) return true;
    out.shown = quote_name(file);
    int n = descriptor_number(file);
    if (n >= 0) {
        if (fcntl(n, F_GETFL) < 0) {
            say(out.shown, errno);
            return false;
        }
        out.fd = n;
        return true;
    }
    if (!follow_links(file, &out.target, &out.exists, &out.target_st)) {
        say(out.shown, errno);
        return false;
    }
    if (out.exists && !S_ISREG(out.target_st.st_mode)) {
        out.fd = open(file, O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (out.fd < 0) {
            say(out.shown, errno);
            return false;
        }
        out.own_fd = true;
        return true;
    }
    // A file that could not be written in place is not replaced either.
    if (out.exists && faccessat(AT_FDCWD, out.target.c_str(), W_OK, AT_EACCESS) != 0) {
        say(out.shown, errno);
        return false;
    }
    // Replacing a file with several names would split it from the others,
    // which would keep the old content.
    out.how = out.exists && out.target_st.st_nlink > 1 ? kind::in_place : kind::replace;
    if (!create_temp()) {
        say(out.shown + ": cannot create a temporary file beside it", errno);
        return false;
    }
    out.own_fd = true;
    return true;
}

bool write_output(const char *data, std::size_t len) {
    while (len > 0) {
        ssize_t n = write(out.fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) end_by_sigpipe();
            if (!out.failed) say(out.shown, errno);
            out.failed = true;
            return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
        out.written_to += n;
    }
    if (out.written_to - out.kicked_to >= writeback_step) {
        start_writeback(out.kicked_to, out.written_to);
        out.kicked_to = out.written_to;
    }
    return true;
}

bool input_is_output(int in, const struct stat &st) {
    if (out.how != kind::descriptor || !S_ISREG(st.st_mode)) return false;
    struct stat os{};
    if (fstat(out.fd, &os) != 0 || os.st_dev != st.st_dev || os.st_ino != st.st_ino) return false;
    off_t at = lseek(in, 0, SEEK_CUR);
    return at >= 0 && at < st.st_size;
}

const char *output_name() { return out.shown.c_str(); }

bool close_output(bool success) {
    success = success && !out.failed;
    if (out.how == kind::descriptor) {
        if (out.own_fd && close(out.fd) != 0 && success) {
            say(out.shown, errno);
            return false;
        }
        return true;
    }
    bool ok = true;
    if (success && out.how == kind::replace) {
        if (!replace_target()) {
            say(out.shown, errno);
            ok = false;
        }
    } else if (success) {
        bool touched = false;
        if (!update_in_place(&touched)) {
            say(out.shown + (touched ? ": left partly written" : ""), errno);
            ok = false;
        }
    }
    close(out.fd);
    remove_temp();
    return ok;
}

}  // namespace hkcli
