// Self-update: the hourly check, the registry document and the verified download.
#include "release/update.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "build_info.hpp"
#include "config/configer.hpp"
#include "config/http.hpp"
#include "internal/json_writer.hpp"
#include "utils/logger.hpp"
#include "utils/tools.hpp"

namespace pellux::release {

namespace {
std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// "sha256-" and the 44 Base64 characters of a SHA-256, the form FileDigest produces.
bool wellFormedDigest(std::string_view d) {
    static constexpr std::string_view kAlg = "sha256-";
    if (d.size() != kAlg.size() + 44 || d.substr(0, kAlg.size()) != kAlg || d.back() != '=')
        return false;
    for (char c : d.substr(kAlg.size(), 43)) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/';
        if (!ok) return false;
    }
    return true;
}

std::atomic<std::shared_ptr<const StagedRelease>> gStaged;
}  // namespace

std::string RegistryURL() {
    // Set but empty means no registry (the self-update check is off), unlike the other
    // deployment values, where empty means the build's value.
    const char* v = std::getenv("PELLUX_REGISTRY_URL");
    return v != nullptr ? std::string(v) : std::string(build::kRegistryURL);
}
std::string DownloadURL() {
    return utils::EnvOr("PELLUX_DOWNLOAD_URL", build::kDownloadURL);
}

std::string LatestFromDocument(const std::string& doc) {
    static constexpr std::string_view kPrefix = R"("dist-tags":{"latest":")";
    static constexpr std::string_view kEnd = R"("})";
    // The first end mark and the first line break at or after a place stay the first
    // for every later place they do not precede, so each is searched again only once
    // passed: the whole scan reads the text a bounded number of times.
    size_t end = 0;
    size_t lineBreak = 0;
    for (size_t at = doc.find(kPrefix); at != std::string::npos; at = doc.find(kPrefix, at + 1)) {
        const size_t from = at + kPrefix.size();
        // The value has one character at least, so its end is searched from the second.
        if (end < from + 1) end = doc.find(kEnd, from + 1);
        if (end == std::string::npos) return {};  // no later place can end either
        if (lineBreak < from) lineBreak = doc.find_first_of("\r\n", from);
        if (lineBreak >= end) return doc.substr(from, end - from);
        // A line break comes first: this place yields nothing, a later one may.
    }
    return {};
}

Status CheckVersion(const std::string& version) {
    if (version.empty()) return Fail("empty");
    if (version.size() > 64) return Fail("more than 64 characters");
    for (char c : version) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '+';
        if (!ok) return Fail("a character other than letters, digits, '.', '-' and '+'");
    }
    return {};
}

bool UsableVersion(const std::string& version) {
    return CheckVersion(version).has_value();
}

std::string ShowVersion(const std::string& version) {
    if (version.size() <= 64) return utils::Quote(version);
    return utils::Quote(std::string_view(version).substr(0, 64)) + "... (" +
           std::to_string(version.size()) + " bytes)";
}

Result<RegistryAnswer> GetPelluxdVer() {
    auto body = config::HttpGet(RegistryURL() + "/pelluxd", 5, 30);
    if (!body) return std::unexpected(body.error());
    RegistryAnswer a;
    a.latest = LatestFromDocument(*body);
    a.document = std::move(*body);
    return a;
}

Result<std::string> PublishedDigest(const std::string& doc, const std::string& version) {
    auto j = nlohmann::json::parse(doc, nullptr, false);
    const std::string file = std::string("pellux-") + build::kOS;
    if (j.is_discarded() || !j.is_object())
        return Fail("release " + version + ": the registry document is not JSON");
    auto versions = j.find("versions");
    if (versions == j.end() || !versions->is_object() || !versions->contains(version))
        return Fail("release " + version + ": no entry in the registry document");
    const auto& entry = (*versions)[version];
    if (!entry.is_object() || !entry.contains("pelluxDigests") ||
        !entry["pelluxDigests"].is_object() || !entry["pelluxDigests"].contains(file) ||
        !entry["pelluxDigests"][file].is_string())
        return Fail("release " + version + ": the registry publishes no digest for " + file);
    std::string d = entry["pelluxDigests"][file].get<std::string>();
    if (!wellFormedDigest(d))
        return Fail("release " + version + ": unsupported digest " +
                    utils::Quote(std::string_view(d).substr(0, 100)));
    return d;
}

Result<std::string> FileDigest(int fd) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    unsigned char buf[1 << 16];
    // pread: the descriptor's offset is shared with whoever else holds it.
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            EVP_MD_CTX_free(ctx);
            return Fail(errnoText("read"));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
        at += n;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    std::string b64;
    internal::json::AppendBase64(
        b64, std::string_view(reinterpret_cast<const char*>(md), static_cast<size_t>(len)));
    return "sha256-" + b64;
}

StagedRelease::StagedRelease(std::string version_, std::string path_, std::string digest_, int fd)
    : version(std::move(version_)), path(std::move(path_)), digest(std::move(digest_)), fd_(fd) {}

StagedRelease::~StagedRelease() {
    if (fd_ >= 0) ::close(fd_);
}

Status StagedRelease::Verify() const {
    auto now = FileDigest(fd_);
    if (!now) return Fail(path + ": " + now.error().text);
    if (*now != digest)
        return Fail(path + " changed since it was verified (now " + *now + ", verified " + digest +
                    ")");
    return {};
}

Result<std::shared_ptr<const StagedRelease>> DownloadFile(const std::string& version,
                                                          const std::string& expectedDigest,
                                                          const std::string& dir,
                                                          DownloadBounds bounds) {
    // The version comes from a remote document and becomes part of a path and a URL.
    if (auto ok = CheckVersion(version); !ok)
        return Fail("release " + ShowVersion(version) +
                    ": unusable version text: " + ok.error().text);
    const std::string finalName = dir + "/pellux@" + version;
    // A new private file, created exclusively: nothing planted in the directory is ever
    // followed or written through.
    std::string tmpl = dir + "/.pellux@" + version + ".XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return Fail(errnoText("create " + tmpl));
    int ro = -1;
    auto discard = [&](Error e) {
        if (fd >= 0) ::close(fd);
        if (ro >= 0) ::close(ro);
        ::unlink(tmpl.c_str());
        return std::unexpected(std::move(e));
    };
    auto sysFail = [&](const std::string& what) {
        return discard(Error{ErrKind::Other, errnoText(what)});
    };
    config::HttpInfo info;
    const std::string url = DownloadURL() + "/npm/pelluxd@" + version + "/bin/pellux-" + build::kOS;
    if (auto st =
            config::HttpDownloadToFd(url, fd, 10, bounds.totalSeconds, &info, bounds.maxBytes);
        !st)
        return discard(st.error());
    if (info.status != 200)
        return discard(Error{ErrKind::Other,
                             "download " + url + ": HTTP status " + std::to_string(info.status)});
    // From here on the file is held read-only: with no writable descriptor left it can be
    // executed, and a hand-over starts it from this descriptor. Opening the name again
    // must give the very file that was written.
    ro = ::open(tmpl.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (ro < 0) return sysFail("open " + tmpl);
    struct stat written {
    }, opened{};
    if (::fstat(fd, &written) != 0 || ::fstat(ro, &opened) != 0) return sysFail("stat " + tmpl);
    if (written.st_dev != opened.st_dev || written.st_ino != opened.st_ino)
        return discard(Error{ErrKind::Other, tmpl + " was replaced during the download"});
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return sysFail("close " + tmpl);

    auto got = FileDigest(ro);
    if (!got) return discard(got.error());
    if (*got != expectedDigest)
        return discard(Error{ErrKind::Other,
                             "release " + version + ": digest mismatch: got " + *got +
                                 ", registry publishes " +
                                 utils::Quote(std::string_view(expectedDigest).substr(0, 100))});
    if (::fchmod(ro, 0755) != 0) return sysFail("chmod");
    if (::fsync(ro) != 0) return sysFail("sync");
    if (::rename(tmpl.c_str(), finalName.c_str()) != 0) return sysFail("rename " + finalName);
    auto release = std::make_shared<const StagedRelease>(version, finalName, *got, ro);
    ro = -1;
    return release;
}

std::shared_ptr<const StagedRelease> Staged() {
    return gStaged.load();
}

void SetStaged(std::shared_ptr<const StagedRelease> release) {
    gStaged.store(std::move(release));
}

void DropStaged(const std::shared_ptr<const StagedRelease>& release) {
    auto expected = release;
    gStaged.compare_exchange_strong(expected, nullptr);
}

}  // namespace pellux::release
