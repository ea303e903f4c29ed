// TLS toward the members over OpenSSL 3.
#include "config/member_tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "internal/tls_step.hpp"
#include "utils/logger.hpp"

namespace pellux::config {

using Clock = std::chrono::steady_clock;
using internal::TlsStep;

Result<std::shared_ptr<const MemberTls>> MemberTls::New(const SeedTls& o) {
    auto made = internal::NewLoopTlsContext(TLS_client_method());
    if (!made) return Fail("tls toward the members: " + made.error().text);
    SSL_CTX* ctx = *made;
    auto fail = [&](const std::string& what) -> Result<std::shared_ptr<const MemberTls>> {
        SSL_CTX_free(ctx);
        return Fail("tls toward the members: " + what);
    };
    if (!o.caFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, o.caFile.c_str(), nullptr) != 1)
            return fail("CA file " + utils::Quote(o.caFile) + ": " + internal::OpensslReasons());
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return fail("the system's CA store: " + internal::OpensslReasons());
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!o.certificateKeyFile.empty()) {
        if (auto st = internal::UseCertificateKeyFile(ctx, o.certificateKeyFile); !st)
            return fail(st.error().text);
    }
    return std::shared_ptr<const MemberTls>(new MemberTls(ctx, o));
}

MemberTls::~MemberTls() {
    SSL_CTX_free(ctx_);
}

Result<SSL*> MemberTls::Session(int fd, const std::string& host) const {
    SSL* ssl = SSL_new(ctx_);
    if (ssl == nullptr) return Fail("tls: " + internal::OpensslReasons());
    auto fail = [&](const char* what) -> Result<SSL*> {
        std::string reason = internal::OpensslReasons();
        SSL_free(ssl);
        return Fail(std::string("tls: ") + what + " " + utils::Quote(host) + ": " + reason);
    };
    if (SSL_set_fd(ssl, fd) != 1) return fail("no session toward");
    SSL_set_connect_state(ssl);
    in6_addr scratch{};
    const bool literal = ::inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
                         ::inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
    // Server names are DNS names only; an address literal is not sent.
    if (!literal && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return fail("server name");
    if (!opts_.allowInvalidHostnames) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                               : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        if (ok != 1) return fail("host name check for");
    }
    return ssl;
}

Result<std::shared_ptr<const MemberTls>> MemberTlsOf(std::string_view addr) {
    auto seed = SeedLoginOf(addr);
    if (!seed) return std::unexpected(std::move(seed.error()));
    if (!seed->tls.enabled) return std::shared_ptr<const MemberTls>();
    static std::mutex mu;
    static std::map<std::tuple<std::string, std::string, bool>, std::shared_ptr<const MemberTls>>
        made;
    const auto& o = seed->tls;
    std::lock_guard lk(mu);
    auto key = std::make_tuple(o.caFile, o.certificateKeyFile, o.allowInvalidHostnames);
    if (auto it = made.find(key); it != made.end()) return it->second;
    auto tls = MemberTls::New(o);
    if (!tls) return std::unexpected(std::move(tls.error()));
    made.emplace(std::move(key), *tls);
    return *tls;
}

namespace {

// Waits until fd is ready for what the step wants, or the deadline passes (false).
Result<bool> waitStep(int fd, TlsStep want, Clock::time_point deadline) {
    pollfd p{fd, static_cast<short>(want == TlsStep::WantWrite ? POLLOUT : POLLIN), 0};
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR)
            return Fail(std::string("poll: ") + std::strerror(errno), ErrKind::Network);
    }
}

// Runs step until it is done, waiting on the socket as it asks, by the deadline.
template <class Step>
Status drive(int fd, Clock::time_point deadline, const char* what, Step step) {
    for (;;) {
        std::string why;
        const TlsStep s = step(why);
        switch (s) {
            case TlsStep::Done:
                return {};
            case TlsStep::WantRead:
            case TlsStep::WantWrite: {
                auto ready = waitStep(fd, s, deadline);
                if (!ready) return std::unexpected(std::move(ready.error()));
                if (!*ready) return Fail(std::string(what) + ": i/o timeout", ErrKind::Timeout);
                continue;
            }
            case TlsStep::Closed:
                return Fail(std::string(what) + ": closed by the member", ErrKind::Eof);
            case TlsStep::Failed:
                return Fail(std::string(what) + ": " + why, ErrKind::Network);
        }
    }
}

}  // namespace

Status TlsConnectBy(SSL* ssl, int fd, Clock::time_point deadline) {
    return drive(fd, deadline, "tls handshake",
                 [&](std::string& why) { return internal::TlsHandshake(ssl, why); });
}

Status TlsSendAllBy(SSL* ssl, int fd, const uint8_t* p, size_t n, Clock::time_point deadline) {
    size_t done = 0;
    return drive(fd, deadline, "tls write", [&](std::string& why) {
        size_t w = 0;
        auto s = internal::TlsWrite(ssl, p + done, n - done, w, why);
        done += w;
        return s;
    });
}

Status TlsRecvExactBy(SSL* ssl, int fd, uint8_t* p, size_t n, Clock::time_point deadline) {
    size_t done = 0;
    return drive(fd, deadline, "tls read", [&](std::string& why) {
        while (done < n) {
            size_t got = 0;
            auto s = internal::TlsRead(ssl, p + done, n - done, got, why);
            if (s != TlsStep::Done) return s;
            done += got;
        }
        return TlsStep::Done;
    });
}

}  // namespace pellux::config
