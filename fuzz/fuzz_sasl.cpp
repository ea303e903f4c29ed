// libFuzzer target: arbitrary bytes, cut at the first NUL into a client-first and a
// client-final message, fed to a SCRAM-SHA-256 server conversation with one known user;
// the final part is also fed after fixed first messages of the known user and of an
// unknown one, so that the final message's parser is reached whatever the first part is.
// Nothing may crash, every step must leave the conversation in the promised state, and no
// error text may hold the password or a key.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/scram.hpp"
#include "internal/scram_server.hpp"

namespace {

using namespace pellux::internal;

constexpr std::string_view kPassword = "pencil";
constexpr std::string_view kServerNonce = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";

[[noreturn]] void broken(const std::string& why) {
    std::fprintf(stderr, "SCRAM server property broken: %s\n", why.c_str());
    std::abort();
}

const ClientUser& knownUser() {
    static const ClientUser u =
        MakeClientUser("user", "admin", kPassword, *Base64Decode("W22ZaJ0SNY7soEsUEjb6gQ=="), 4096);
    return u;
}

void checkError(const pellux::Error& e, std::string_view tag) {
    if (!e.text.starts_with(tag)) broken("error without its tag: " + e.text);
    if (e.text.size() > 1024) broken("error text of " + std::to_string(e.text.size()) + " bytes");
    const ClientUser& u = knownUser();
    for (const std::string& secret :
         {std::string(kPassword), Base64Encode(u.storedKey), Base64Encode(u.serverKey)})
        if (e.text.find(secret) != std::string::npos) broken("a secret in: " + e.text);
}

void converse(std::string_view first, std::string_view final) {
    ScramServer s("admin", [](std::string_view user, std::string_view db) -> const ClientUser* {
        const ClientUser& u = knownUser();
        return user == u.user && db == u.db ? &u : nullptr;
    });
    s.SetNonce(std::string(kServerNonce));
    auto sf = s.Start(first);
    if (!sf) {
        checkError(sf.error(), "scramServer.Start: ");
        if (s.Step() != 2) broken("a failed Start left step " + std::to_string(s.Step()));
        if (s.Finish(final) || s.Authenticated()) broken("Finish after a failed Start passed");
        return;
    }
    if (s.Step() != 1) broken("Start left step " + std::to_string(s.Step()));
    if (!ValidScramUserName(s.User())) broken("Start accepted an invalid user name");
    size_t salt = sf->find(",s="), count = sf->find(",i=");
    if (!sf->starts_with("r=") || salt == std::string::npos || count == std::string::npos ||
        count < salt || !Base64Decode(sf->substr(salt + 3, count - salt - 3)) ||
        sf->substr(2, salt - 2).find(kServerNonce) == std::string::npos)
        broken("malformed server-first message: " + *sf);

    auto v = s.Finish(final);
    if (s.Step() != 2) broken("Finish left step " + std::to_string(s.Step()));
    if (v) {
        if (!s.Authenticated() || !v->starts_with("v=")) broken("odd success: " + *v);
    } else {
        checkError(v.error(), "scramServer.Finish: ");
        if (s.Authenticated()) broken("authenticated after a failed Finish");
    }
    if (s.Finish(final) || s.Start(first)) broken("a step after the end passed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t zero = text.find('\0');
    std::string_view first = text.substr(0, zero);
    std::string_view final = zero == std::string_view::npos ? text : text.substr(zero + 1);
    converse(first, final);
    converse("n,,n=user,r=fuzz", final);
    converse("n,,n=nobody,r=fuzz", final);
    return 0;
}
