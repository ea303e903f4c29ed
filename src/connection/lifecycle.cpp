// Signals, graceful shutdown and the hand-over of the listening socket to a new process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connection/proxy.hpp"
#include "utils/logger.hpp"
#include "utils/tools.hpp"

extern char** environ;

namespace pellux::connection {

namespace {
int gSignalPipe[2] = {-1, -1};
// Set by Shutdown: a hand-over that fails while the process drains must not accept again.
std::atomic<bool> gDraining{false};

// This process's environment with MONGO_RESTART=true, for the new process. Built rather
// than set with setenv, which is unsafe while other threads (libcurl) call getenv.
std::vector<std::string> restartEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "MONGO_RESTART=", 14) != 0) env.emplace_back(*e);
    }
    env.emplace_back("MONGO_RESTART=true");
    return env;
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
        unsigned char b = 0;
        ssize_t n = ::read(gSignalPipe[0], &b, 1);
        if (n != 1) continue;
        int sig = b;
        if (sig == SIGTERM || sig == SIGINT) {
            Shutdown(std::chrono::seconds(5));
        } else if (sig == SIGHUP) {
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

    SetAcceptDeadlineNow();
    int dupFd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) {
        std::string why = std::strerror(errno);
        if (!gDraining.load()) ClearAcceptDeadline();
        return Fail("proxy.(*Proxy)fork.e1: " + why);
    }
    std::vector<std::string> envStore = restartEnvironment();
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStore;
    argStore.push_back(cmd);
    for (size_t i = 1; i < args.size(); ++i) argStore.push_back(args[i]);
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, dupFd, 3);
    // Nothing else of this process (client and member connections) leaks into the new one.
    posix_spawn_file_actions_addclosefrom_np(&fa, 4);
    std::string wd = originalWD;
    if (!wd.empty()) posix_spawn_file_actions_addchdir_np(&fa, wd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The new process starts with no signal blocked and default dispositions, whatever
    // the calling thread had.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, cmd.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(dupFd);
    if (rc != 0) {
        std::string why = "fork/exec " + cmd + ": " + std::strerror(rc);
        // A failed hand-over leaves this process serving: accept again, unless it drains.
        if (!gDraining.load()) ClearAcceptDeadline();
        return Fail("proxy.(*Proxy)fork.e2: " + why);
    }
    utils::Log("SIGHUP received: fork-exec to " + std::to_string(pid));
    ::_exit(0);
}

}  // namespace pellux::connection
