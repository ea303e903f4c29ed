// Signals, graceful shutdown and the hand-over of the listening socket to a new process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection/proxy.hpp"
#include "connection/worker.hpp"
#include "release/update.hpp"
#include "utils/logger.hpp"
#include "utils/tools.hpp"

extern char** environ;

namespace pellux::connection {

namespace {
int gSignalPipe[2] = {-1, -1};
// Set by Shutdown: a hand-over that fails while the process drains must not accept again.
std::atomic<bool> gDraining{false};

// This process's environment with MONGO_RESTART=true and the count of listening sockets
// passed, for the new process. Built rather than set with setenv, which is unsafe while
// other threads (libcurl) call getenv.
std::vector<std::string> restartEnvironment(size_t listenFds) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "MONGO_RESTART=", 14) != 0 &&
            std::strncmp(*e, "PELLUX_LISTEN_FDS=", 18) != 0)
            env.emplace_back(*e);
    }
    env.emplace_back("MONGO_RESTART=true");
    env.emplace_back("PELLUX_LISTEN_FDS=" + std::to_string(listenFds));
    return env;
}

// What a hand-over starts, all prepared before the fork: the child of a threaded
// process may only make async-signal-safe calls until it executes the program.
struct Spawn {
    const char* path = nullptr;  // the program, when programFd is -1
    int programFd = -1;          // an open program file to execute instead of path
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    // The listening sockets, which become descriptors 3 onwards; each at firstFree() or
    // above, as are the program file and the error pipe.
    const int* listenFds = nullptr;
    unsigned listenCount = 0;
    const char* wd = nullptr;  // working directory, or null for this one
    unsigned firstFree() const { return 3 + listenCount; }
};

// Closes the descriptors in [lo, hi]; `limit` bounds the loop where close_range is
// missing. Async-signal-safe.
void closeRange(unsigned lo, unsigned hi, unsigned limit) {
    if (lo > hi) return;
    if (::close_range(lo, hi, 0) == 0) return;
    for (unsigned fd = lo; fd <= hi && fd < limit; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void execChild(const Spawn& p, int errPipe, unsigned fdLimit) {
    // Descriptors 0-2 stay; 3 onwards are the listening sockets (dup2 clears their
    // close-on-exec flag); every other one is closed, except two that close themselves at
    // the exec: the program file, which is opened by the exec before that, and the error
    // pipe. Every source lies above the targets, so no dup2 overwrites a later source.
    int e = 0;
    for (unsigned i = 0; i < p.listenCount && e == 0; ++i)
        if (::dup2(p.listenFds[i], static_cast<int>(3 + i)) < 0) e = errno;
    if (e == 0) {
        unsigned keepA = static_cast<unsigned>(errPipe);
        unsigned keepB = p.programFd >= 0 ? static_cast<unsigned>(p.programFd) : keepA;
        if (keepB < keepA) std::swap(keepA, keepB);
        closeRange(p.firstFree(), keepA - 1, fdLimit);
        if (keepB != keepA) closeRange(keepA + 1, keepB - 1, fdLimit);
        closeRange(keepB + 1, ~0u, fdLimit);
        if (p.wd != nullptr && ::chdir(p.wd) != 0) e = errno;
    }
    if (e == 0) {
        // The new process starts with default dispositions and no signal blocked,
        // whatever this process had.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (p.programFd >= 0) {
            ::fexecve(p.programFd, p.argv, p.envp);
        } else {
            ::execve(p.path, p.argv, p.envp);
        }
        e = errno;
    }
    [[maybe_unused]] auto n = ::write(errPipe, &e, sizeof e);
    ::_exit(127);
}

// Descriptors opened for one spawn, closed on every way out.
struct OwnedFds {
    std::vector<int> fds;
    OwnedFds() = default;
    OwnedFds(const OwnedFds&) = delete;
    OwnedFds& operator=(const OwnedFds&) = delete;
    ~OwnedFds() {
        for (int fd : fds) ::close(fd);
    }
    int add(int fd) {
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
    void close(int fd) {
        std::erase(fds, fd);
        ::close(fd);
    }
    // fd itself when it lies at min or above, else a close-on-exec copy there (-1 on
    // failure): below min the child would lose it to its standard streams or to the
    // listening sockets.
    int atLeast(int fd, unsigned min) {
        if (fd >= static_cast<int>(min)) return fd;
        return add(::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(min)));
    }
};

// Starts the new process; its id once it runs the program, or why it could not.
Result<pid_t> spawn(Spawn p) {
    unsigned fdLimit = 1u << 16;
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        fdLimit = static_cast<unsigned>(std::min<rlim_t>(rl.rlim_cur, 1u << 20));
    OwnedFds owned;
    auto fail = [](int e) { return Fail(std::strerror(e)); };
    // The child reports a failure before the exec through this pipe; a successful exec
    // closes its end (close-on-exec), and this side reads end of file.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(errno);
    const int errRead = owned.add(pipeFds[0]);
    owned.add(pipeFds[1]);
    const int errWrite = owned.atLeast(pipeFds[1], p.firstFree());
    if (errWrite < 0) return fail(errno);
    if (p.programFd >= 0 && (p.programFd = owned.atLeast(p.programFd, p.firstFree())) < 0)
        return fail(errno);

    // Every signal blocked across the fork: no handler of this process runs in the child
    // before the child has reset them.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::fork();
    if (pid == 0) execChild(p, errWrite, fdLimit);
    int forkErr = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return fail(forkErr);

    // With the write ends still open here, the read below would never see end of file.
    if (errWrite != pipeFds[1]) owned.close(errWrite);
    owned.close(pipeFds[1]);
    int childErr = 0;
    ssize_t n;
    do {
        n = ::read(errRead, &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return pid;  // the exec succeeded
    ::waitpid(pid, nullptr, 0);
    return fail(n == static_cast<ssize_t>(sizeof childErr) ? childErr : EIO);
}

// Async-signal-safe: hands the signal number to the signal loop.
void onSignal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto n = ::write(gSignalPipe[1], &b, 1);
    errno = saved;
}
}  // namespace

void Proxy::SubscribeSignals() {
    // Handlers are installed only at the end of start-up: a signal that arrives earlier
    // keeps its default effect. Whichever thread receives a signal, the handler only
    // forwards it to the signal loop, which acts on one signal at a time; signals that
    // come before the loop runs wait in the pipe.
    if (gSignalPipe[0] >= 0) return;
    if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) {
        utils::Log(std::string("signal pipe: ") + std::strerror(errno));
        ::_exit(1);
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void Proxy::HandleSignals() {
    SubscribeSignals();
    for (;;) {
        // Waiting in poll rather than in read costs one call per signal and lets
        // ThreadSanitizer, which runs handlers of signals that arrive outside a blocking
        // call only at the thread's next intercepted call, run ours at once.
        pollfd pfd{gSignalPipe[0], POLLIN, 0};
        if (::poll(&pfd, 1, -1) < 0) continue;  // EINTR
        unsigned char b = 0;
        ssize_t n = ::read(gSignalPipe[0], &b, 1);
        if (n != 1) continue;
        int sig = b;
        if (sig == SIGTERM || sig == SIGINT) {
            Shutdown(std::chrono::seconds(5));
        } else if (sig == SIGHUP) {
            // A successful hand-over returns too: the signal loop stays, so that a
            // SIGTERM during the drain still takes effect.
            auto st = Fork(utils::GetForkCmd(NewVer(), args.empty() ? "" : args[0]));
            if (!st) utils::Log(st.error().text);
        }
    }
}

void Proxy::Shutdown(std::chrono::nanoseconds grace) {
    gDraining.store(true);
    SetAcceptDeadlineNow();
    auto until = std::chrono::steady_clock::now() + grace;
    std::thread([this, until] {
        for (;;) {
            if (std::chrono::steady_clock::now() >= until) {
                utils::Log("Server shutdown successful with timeout");
                ::_exit(0);
            }
            if (reqCount.load() == 0) {
                utils::Log("Server shutdown successful");
                ::_exit(0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }).detach();
}

Status Proxy::Fork(const std::string& cmd) {
    // Hand-overs are serialised: a second one while one runs would start a second
    // process on the same socket.
    std::unique_lock lock(forkMu_, std::try_to_lock);
    if (!lock.owns_lock())
        return Fail("proxy.(*Proxy)fork: a hand-over is already in progress; this one is skipped");
    if (handedOver_.load())
        return Fail(
            "proxy.(*Proxy)fork: this process has handed its socket over already and is "
            "ending; this one is skipped");

    // The staged release is started from the descriptor held since its verification, and
    // only while its content still has the verified digest. One that no longer does is
    // forgotten, so that the next update check stages the release again; the version goes
    // after the release, so the update task never sees the version empty while the
    // release is still recorded.
    std::shared_ptr<const release::StagedRelease> staged = release::Staged();
    if (staged && staged->path != cmd) staged.reset();
    if (staged) {
        if (auto ok = staged->Verify(); !ok) {
            release::DropStaged(staged);
            SetNewVer("");
            return Fail("proxy.(*Proxy)fork.e2: release " + staged->version + ": " +
                        ok.error().text + "; not started, the staged release is dropped");
        }
    }

    SetAcceptDeadlineNow();
    // Above the descriptors 3 onwards of the new process, which are made from them.
    OwnedFds listenDups;
    const int firstFree = 3 + static_cast<int>(listeners.size());
    for (auto& l : listeners) {
        if (listenDups.add(::fcntl(l.acceptor.native_handle(), F_DUPFD_CLOEXEC, firstFree)) < 0) {
            std::string why = std::strerror(errno);
            if (!gDraining.load()) ClearAcceptDeadline();
            return Fail("proxy.(*Proxy)fork.e1: " + why);
        }
    }
    std::vector<std::string> envStore = restartEnvironment(listeners.size());
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStore;
    argStore.push_back(cmd);
    for (size_t i = 1; i < args.size(); ++i) argStore.push_back(args[i]);
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    Spawn plan;
    plan.path = cmd.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.listenFds = listenDups.fds.data();
    plan.listenCount = static_cast<unsigned>(listenDups.fds.size());
    plan.programFd = staged ? staged->Fd() : -1;
    plan.wd = originalWD.empty() ? nullptr : originalWD.c_str();
    auto child = spawn(plan);
    if (!child) {
        std::string why = "fork/exec " + cmd + ": " + child.error().text;
        // A failed hand-over leaves this process serving: accept again, unless it drains.
        if (!gDraining.load()) ClearAcceptDeadline();
        return Fail("proxy.(*Proxy)fork.e2: " + why);
    }
    // Ending at once would cut off requests a member has already applied, and a client
    // that sends one again would apply it twice. The new process serves new connections
    // from now on; this one finishes what is under way and reads nothing new. Set before
    // the line is logged, so that the line marks the moment.
    handedOver_.store(true, std::memory_order_release);
    utils::Log("SIGHUP received: fork-exec to " + std::to_string(*child));
    drainHandedOver();
    return Status{};
}

void Proxy::drainHandedOver() {
    // Every I/O thread closes its sessions that wait for a request; any other ends once
    // its request is served. The count of sessions tells when all have ended.
    for (auto& w : workers_) w->Loop().Post([wp = w.get()] { wp->HandOver(); });
    auto until = std::chrono::steady_clock::now() + kHandOverGrace;
    std::thread([this, until] {
        for (;;) {
            uint32_t left = reqCount.load();
            if (left == 0) {
                utils::Log("Server hand-over successful");
                ::_exit(0);
            }
            if (std::chrono::steady_clock::now() >= until) {
                utils::Log("Server hand-over successful with timeout, client sessions cut off: " +
                           std::to_string(left));
                ::_exit(0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }).detach();
}

}  // namespace pellux::connection
