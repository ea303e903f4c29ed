// TLS toward clients over OpenSSL 3, on the loop's non-blocking sockets.
#include "connection/tls.hpp"

#include <openssl/err.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "utils/logger.hpp"

namespace pellux::connection {

namespace {

std::atomic<SSL_CTX*> gClientTls{nullptr};

using internal::OpensslReasons;

}  // namespace

Result<SSL_CTX*> NewClientTls(const std::string& certificateKeyFile, const std::string& caFile) {
    auto made = internal::NewLoopTlsContext(TLS_server_method());
    if (!made) return Fail("tls: " + made.error().text);
    SSL_CTX* ctx = *made;
    auto fail = [&](const std::string& what) -> Result<SSL_CTX*> {
        SSL_CTX_free(ctx);
        return Fail("tls: " + what);
    };
    if (auto st = internal::UseCertificateKeyFile(ctx, certificateKeyFile); !st)
        return fail(st.error().text);
    if (!caFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1)
            return fail("CA file " + utils::Quote(caFile) + ": " + OpensslReasons());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return ctx;
}

void SetClientTls(SSL_CTX* ctx) {
    gClientTls.store(ctx, std::memory_order_release);
}

SSL_CTX* ClientTls() {
    return gClientTls.load(std::memory_order_acquire);
}

TlsStep TlsReadInto(SSL* ssl, loop::IoBuf& buf, size_t want, std::string& why,
                    const bool* shortRead, bool peerClosed) {
    while (buf.Size() < want) {
        auto tail = buf.PrepareRead(want);
        const int room = static_cast<int>(std::min<size_t>(tail.size(), INT_MAX));
        ERR_clear_error();
        errno = 0;
        const int n = SSL_read(ssl, tail.data(), room);
        if (n > 0) {
            buf.Commit(static_cast<size_t>(n));
            // A further read would only find the socket empty.
            if (buf.Size() < want && !internal::TlsMayHaveMore(ssl, shortRead, peerClosed))
                return TlsStep::WantRead;
            continue;
        }
        return internal::TlsStepOf(ssl, n, why);
    }
    return TlsStep::Done;
}

}  // namespace pellux::connection
