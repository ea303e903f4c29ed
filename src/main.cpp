// Program entry: options and environment, settings, metrics, the log, the proxy, the
// optional detach, the start-up notification, the accept loop and the signal loop.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <termios.h>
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
#include "connection/serving.hpp"
#include "connection/tls.hpp"
#include "internal/scram_server.hpp"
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

// A process that takes over its sockets must find descriptors 3 onwards as its launcher
// left them. Were one closed, the first file or socket opened during start-up (the log
// file) would get its number and be taken for an inherited socket: each closed one is
// held until the take-over, which then reports it closed. Returns the ones held.
std::vector<int> holdInherited(int count) {
    std::vector<int> held;
    for (int fd = 3; fd < 3 + count; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null == fd || (null >= 0 && ::dup3(null, fd, O_CLOEXEC) == fd)) held.push_back(fd);
        if (null >= 0 && null != fd) ::close(null);
    }
    return held;
}

// The deployment settings: from the settings file (-config) or from the table service
// (-id), exactly one of them. Stops start-up on failure.
std::shared_ptr<config::userConf> loadSettings(const std::string& id, const std::string& file,
                                               bool debug) {
    if (id.empty() && file.empty()) stop("-id is required, try '--help' for more information");
    if (!id.empty() && !file.empty())
        stop(
            "-config and -id exclude each other: the settings come from the file or from "
            "the table service, not both");
    auto uc = file.empty()
                  ? config::NewUserConfWith(id, debug, config::Deployment::FromEnv(), nullptr)
                  : config::NewFileUserConf(file, debug);
    if (!uc) stop(uc.error().text);
    return *uc;
}

// The line that tells the operator this process serves, once it is about to accept.
void logServing(const connection::Proxy& proxy, const config::UserConf& settings,
                const config::ReplsetConf& view) {
    connection::ServingReport r;
    for (const auto& l : proxy.listeners) {
        asio::error_code ec;
        auto local = l.acceptor.local_endpoint(ec);
        if (ec) continue;
        r.listening.push_back(
            {local.address().is_unspecified() ? std::string() : local.address().to_string(),
             local.port()});
    }
    r.primary = view.GetString("primary");
    if (auto secondaries = view.GetRealSecondary()) r.secondaries = *secondaries;
    r.settingsSource = settings.Source();
    r.slowLogFile = settings.SlowLogFile();
    utils::Log(connection::ServingLine(r));
}

// -hash-password: one line of standard input is the password (not echoed on a terminal);
// the entry goes to standard output. Nothing of the password is kept or shown.
int hashPassword(const std::string& user) {
    termios saved{};
    const bool tty = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fputs("password: ", stderr);
    }
    std::string password;
    int ch;
    while ((ch = std::getchar()) != EOF && ch != '\n') {
        password.push_back(static_cast<char>(ch));
        if (password.size() > 4096) break;
    }
    if (tty) {
        (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty() || password.size() > 4096) {
        std::fputs("pellux: -hash-password needs a password of 1 to 4096 bytes on standard input\n",
                   stderr);
        return 2;
    }
    const std::string entry = internal::ClientUserEntry(user, "admin", password);
    OPENSSL_cleanse(password.data(), password.size());
    if (entry.empty()) {
        std::fputs(
            "pellux: -hash-password: the user name must be 1 to 1024 bytes of UTF-8 "
            "without a zero byte\n",
            stderr);
        return 2;
    }
    std::fputs((entry + "\n").c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // OpenSSL writes to client sockets with write(2), which raises SIGPIPE on a connection
    // the client has reset (every other write of ours passes MSG_NOSIGNAL): such a client
    // must cost its own connection, not the process.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string workDir = currentDir();
    const char* restartEnv = std::getenv("MONGO_RESTART");
    const bool restart = restartEnv != nullptr && std::string(restartEnv) == "true";
    const auto inherited = connection::Proxy::InheritedCount();
    const std::vector<int> held =
        restart ? holdInherited(inherited.value_or(1)) : std::vector<int>{};

    const unsigned threads = parallelism();

    std::string id, out, url, env, bind, configFile, hashUser, tlsCertKey, tlsCA;
    bool version = false, debug = false, daemon = false, update = true;
    int64_t port = 30017;
    utils::FlagSet flags(argc > 0 ? argv[0] : "pellux");
    flags.String(&id, "id", "", "baas config id");
    flags.String(&configFile, "config", "", "settings file (JSON record), instead of -id");
    flags.String(&out, "o", "", "log output path");
    flags.Bool(&version, "v", false, "Pellux version");
    flags.Bool(&debug, "d", false, "open debug mode");
    flags.Bool(&daemon, "D", false, "start process as daemon");
    flags.Int(&port, "p", 30017, "pellux port");
    flags.String(&url, "url", "", "statsd url");
    flags.String(&env, "env", "", "release env, can switch [alpha, alta, altb, prod]");
    flags.String(&bind, "bind", "", "listen addresses, comma-separated IP literals; empty: all");
    flags.Bool(&update, "update", true, "hourly self-update check; false: off");
    flags.String(&tlsCertKey, "tlsCertificateKeyFile", "",
                 "PEM file with the certificate chain and key: clients must speak TLS");
    flags.String(&tlsCA, "tlsCAFile", "",
                 "with -tlsCertificateKeyFile: clients must present a certificate from this CA");
    flags.String(&hashUser, "hash-password", "",
                 "print a clientUsers entry for this user (on admin); the password is read "
                 "from standard input");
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

    if (!hashUser.empty()) ::_exit(hashPassword(hashUser));
    if (version) {
        std::fputs((config::GetVer() + "\n").c_str(), stdout);
        std::fflush(stdout);
        ::_exit(0);
    }
    if (!tlsCA.empty() && tlsCertKey.empty()) stop("-tlsCAFile needs -tlsCertificateKeyFile");
    // Read at start-up, so a hand-over (SIGHUP) takes up renewed files.
    if (!tlsCertKey.empty()) {
        auto tls = connection::NewClientTls(tlsCertKey, tlsCA);
        if (!tls) stop(tls.error().text);
        connection::SetClientTls(*tls);
    }
    auto bindAddrs = connection::Proxy::ParseBind(bind);
    if (!bindAddrs) stop(bindAddrs.error().text);
    if (restart && !inherited) stop(inherited.error().text);

    auto userConf = loadSettings(id, configFile, debug);
    statistics::metrics::InitStatsd(*userConf);
    utils::InitLogger(out);
    userConf->SetSlowLogDefault(config::DefaultSlowLogPath(utils::LogPath(), workDir));
    if (!url.empty()) utils::Log("-url deprecated");
    if (!env.empty()) utils::Log("-env deprecated");

    // NewProxy: the listening socket first, so clients that connect during the rest of
    // start-up wait in its backlog.
    asio::io_context ioc(1);
    for (int fd : held) ::close(fd);
    auto listen = restart ? connection::Proxy::newFromFds(ioc, *inherited)
                          : connection::Proxy::newProxyListener(ioc, port, *bindAddrs);
    if (!listen) stop(listen.error().text);
    if (auto line = connection::Proxy::ExposureLine(*listen, userConf->Hot().clientUsers != nullptr,
                                                    connection::ClientTls() != nullptr);
        !line.empty())
        utils::Log(line);

    auto view = config::NewReplsetConf(userConf->GetString("mongoAddr"));
    if (!view) stop(view.error().text);
    if ((*view)->GetString("primary").empty()) stop("primary requird len > 0");

    auto pools = connection::newPool(ioc, userConf, *view);
    if (!pools) stop(pools.error().text);
    connection::Proxy proxy(ioc, std::move(*listen), userConf, *view, std::move(*pools),
                            std::vector<std::string>(argv, argv + argc), workDir);
    // A process that took over its socket was started by a hand-over and is detached
    // already; detaching it again whenever its parent is not process 1 would, under a
    // subreaper (a service manager, a container init), hand over without end. Decided
    // before the background threads start, so setenv races no getenv of theirs.
    const bool detach = daemon && !restart && ::getppid() != 1;
    if (detach) ::setenv("MONGO_PPID", std::to_string(::getppid()).c_str(), 1);
    proxy.selfUpdate = update;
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
    logServing(proxy, *userConf, **view);
    // Subscribed before the notification: a launcher that hears SIGURG may signal at
    // once, and a SIGHUP must then hand over rather than kill the process.
    connection::Proxy::SubscribeSignals();
    ::kill(utils::GetPPID(), SIGURG);

    proxy.ioThreads = threads;
    proxy.StartAccept();
    // The members may refuse Pellux's login (a wrong password, a missing user): say so now
    // rather than at the first client's request. Start-up goes on whatever the outcome,
    // members may come later.
    asio::co_spawn(ioc, proxy.FirstLogin(), asio::detached);
    // The control thread: opening member connections, slow-query records, hand-overs.
    auto guard = asio::make_work_guard(ioc);
    std::thread([&ioc] { ioc.run(); }).detach();
    proxy.HandleSignals();
}
