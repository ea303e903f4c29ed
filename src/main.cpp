// Program entry: options and environment, settings, metrics, the log, the proxy, the
// optional detach, the start-up notification, the accept loop and the signal loop.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "config/configer.hpp"
#include "config/replset_conf.hpp"
#include "config/user_conf.hpp"
#include "connection/proxy.hpp"
#include "statistics/metrics.hpp"
#include "utils/flags.hpp"
#include "utils/logger.hpp"
#include "utils/tools.hpp"

namespace {

using namespace pellux;

[[noreturn]] void stop(const std::string& msg) {
    std::fputs((msg + "\n").c_str(), stderr);
    std::fflush(stderr);
    ::_exit(1);
}

// "KARVOS_OFFER_CPUS" bounds how many threads run the program's work at once.
unsigned parallelism() {
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    if (auto k = utils::EnvInt("KARVOS_OFFER_CPUS"); k && *k >= 1) n = static_cast<unsigned>(*k);
    return n;
}

// The working directory at start: a process started by a hand-over runs there, whatever
// the directory is then.
std::string currentDir() {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return {};
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    // A process that takes over its socket must find descriptor 3 as its launcher left
    // it. Were it closed, the first file or socket opened during start-up (the log file)
    // would get number 3 and be taken for the inherited socket: hold the number until
    // the take-over, which then reports the closed descriptor.
    const std::string workDir = currentDir();
    const char* restartEnv = std::getenv("MONGO_RESTART");
    const bool restart = restartEnv != nullptr && std::string(restartEnv) == "true";
    bool fd3Held = false;
    if (restart && ::fcntl(3, F_GETFD) < 0 && errno == EBADF) {
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null == 3) {
            fd3Held = true;
        } else if (null >= 0) {
            fd3Held = ::fcntl(null, F_DUPFD_CLOEXEC, 3) == 3;
            ::close(null);
        }
    }

    const unsigned threads = parallelism();

    std::string id, out, url, env;
    bool version = false, debug = false, daemon = false;
    int64_t port = 30017;
    utils::FlagSet flags(argc > 0 ? argv[0] : "pellux");
    flags.String(&id, "id", "", "baas config id");
    flags.String(&out, "o", "", "log output path");
    flags.Bool(&version, "v", false, "Pellux version");
    flags.Bool(&debug, "d", false, "open debug mode");
    flags.Bool(&daemon, "D", false, "start process as daemon");
    flags.Int(&port, "p", 30017, "pellux port");
    flags.String(&url, "url", "", "statsd url");
    flags.String(&env, "env", "", "release env, can switch [alpha, alta, altb, prod]");
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    switch (flags.Parse(args)) {
        case utils::FlagSet::Outcome::Ok:
            break;
        case utils::FlagSet::Outcome::Help:
            std::fputs(flags.Usage().c_str(), stderr);
            ::_exit(2);
        case utils::FlagSet::Outcome::Error:
            std::fputs((flags.error() + "\n" + flags.Usage()).c_str(), stderr);
            ::_exit(2);
    }

    if (version) {
        std::fputs((config::GetVer() + "\n").c_str(), stdout);
        std::fflush(stdout);
        ::_exit(0);
    }
    if (id.empty()) stop("-id is required, try '--help' for more information");

    auto userConf = config::NewUserConf(id, debug);
    if (!userConf) stop(userConf.error().text);
    statistics::metrics::InitStatsd(**userConf);
    utils::InitLogger(out);
    if (!url.empty()) utils::Log("-url deprecated");
    if (!env.empty()) utils::Log("-env deprecated");

    // NewProxy: the listening socket first, so clients that connect during the rest of
    // start-up wait in its backlog.
    asio::io_context ioc(static_cast<int>(threads));
    if (fd3Held) ::close(3);
    auto listen = restart ? connection::Proxy::newFromFd(ioc, 3)
                          : connection::Proxy::newProxyListener(ioc, port);
    if (!listen) stop(listen.error().text);

    auto view = config::NewReplsetConf((*userConf)->GetString("mongoAddr"));
    if (!view) stop(view.error().text);
    if ((*view)->GetString("primary").empty()) stop("primary requird len > 0");

    auto pools = connection::newPool(ioc, *userConf, *view);
    if (!pools) stop(pools.error().text);
    connection::Proxy proxy(ioc, std::move(*listen), *userConf, *view, std::move(*pools),
                            std::vector<std::string>(argv, argv + argc), workDir);
    // A process that took over its socket was started by a hand-over and is detached
    // already; detaching it again whenever its parent is not process 1 would, under a
    // subreaper (a service manager, a container init), hand over without end. Decided
    // before the background threads start, so setenv races no getenv of theirs.
    const bool detach = daemon && !restart && ::getppid() != 1;
    if (detach) ::setenv("MONGO_PPID", std::to_string(::getppid()).c_str(), 1);
    proxy.StartBackground();

    if (detach) {
        auto st = proxy.Fork(proxy.args[0]);
        if (!st) utils::Log(st.error().text);
        // Handed over before any client was accepted: the drain finds no session and ends
        // this process at once; start-up must not go on meanwhile (the launcher is to hear
        // from the detached process only).
        if (st)
            for (;;) ::pause();
    }
    // Subscribed before the notification: a launcher that hears SIGURG may signal at
    // once, and a SIGHUP must then hand over rather than kill the process.
    connection::Proxy::SubscribeSignals();
    ::kill(utils::GetPPID(), SIGURG);

    proxy.oneThread = threads == 1;
    // The members may refuse Pellux's login (a wrong password, a missing user): say so now
    // rather than at the first client's request. Start-up goes on whatever the outcome,
    // members may come later.
    asio::co_spawn(ioc, proxy.writePool->FirstLogin(), asio::detached);
    proxy.StartAccept();
    auto guard = asio::make_work_guard(ioc);
    for (unsigned i = 0; i < threads; ++i) std::thread([&ioc] { ioc.run(); }).detach();
    proxy.HandleSignals();
}
