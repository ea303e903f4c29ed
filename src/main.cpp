// Program entry: options and environment, settings, metrics, the log, the proxy, the
// optional detach, the start-up notification, the accept loop and the signal loop.
#include <signal.h>
#include <unistd.h>

#include <asio.hpp>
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
    if (const char* v = std::getenv("KARVOS_OFFER_CPUS")) {
        char* end = nullptr;
        long k = std::strtol(v, &end, 10);
        if (end != v && *end == '\0' && k >= 1) n = static_cast<unsigned>(k);
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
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
        case utils::FlagSet::Outcome::Ok: break;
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
    const char* restart = std::getenv("MONGO_RESTART");
    auto made = (restart != nullptr && std::string(restart) == "true")
                    ? connection::Proxy::newFromFd(ioc, 3)
                    : connection::Proxy::newProxyListener(ioc, port);
    if (!made) stop(made.error().text);
    auto& proxy = **made;
    proxy.args.assign(argv, argv + argc);
    proxy.userConf = *userConf;

    auto view = config::NewReplsetConf((*userConf)->GetString("mongoAddr"));
    if (!view) stop(view.error().text);
    proxy.replsetConf = *view;
    if (proxy.replsetConf->GetString("primary").empty()) stop("primary requird len > 0");

    auto pools = connection::newPool(ioc, proxy.userConf, proxy.replsetConf);
    if (!pools) stop(pools.error().text);
    proxy.readPool = std::move(pools->read);
    proxy.writePool = std::move(pools->write);
    proxy.StartBackground();

    if (daemon && ::getppid() != 1) {
        ::setenv("MONGO_PPID", std::to_string(::getppid()).c_str(), 1);
        auto st = proxy.Fork(proxy.args[0]);
        if (!st) utils::Log(st.error().text);
    }
    ::kill(utils::GetPPID(), SIGURG);

    proxy.StartAccept();
    auto guard = asio::make_work_guard(ioc);
    for (unsigned i = 0; i < threads; ++i) std::thread([&ioc] { ioc.run(); }).detach();
    proxy.HandleSignals();
}
