// Self-update: asks the package registry for the latest release and stages a verified
// copy of its executable in the temporary directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "utils/error.hpp"

namespace pellux::release {

// Base URLs of the registry and the download mirror: PELLUX_REGISTRY_URL and
// PELLUX_DOWNLOAD_URL, or the values of the build. An empty registry URL (the variable
// set to empty, or an empty build value) means there is no registry to ask.
std::string RegistryURL();
std::string DownloadURL();

// The largest release file a download accepts, and the bound on the whole download.
inline constexpr int64_t kReleaseMaxBytes = int64_t{256} << 20;
inline constexpr long kReleaseDownloadSeconds = 300;

// The version named by "dist-tags":{"latest":"..."} in the registry document text, or
// empty when the document has no such text: at the first place where that prefix is
// followed by one or more characters other than a line break and then by "}, the
// shortest such run. One pass over the text, whatever the length of the value.
std::string LatestFromDocument(const std::string& doc);

// Why a version text cannot name a file, a URL path and a log value, or nothing when it
// can: it has 1 to 64 characters, each a letter, a digit, ".", "-" or "+".
[[nodiscard]] Status CheckVersion(const std::string& version);
bool UsableVersion(const std::string& version);

// A version text for a log line or an error text: quoted and escaped, and cut to its
// first 64 bytes (with "..." and its length in bytes) when longer.
std::string ShowVersion(const std::string& version);

// Fetches the registry document; returns it and the latest version it names.
struct RegistryAnswer {
    std::string document;
    std::string latest;
};
[[nodiscard]] Result<RegistryAnswer> GetPelluxdVer();

// The SRI digest ("sha256-<base64>") that the registry document publishes for the
// release file of this system and version, read from
// versions.<version>.pelluxDigests["pellux-<os>"].
[[nodiscard]] Result<std::string> PublishedDigest(const std::string& doc,
                                                  const std::string& version);

// "sha256-" + Base64 of the SHA-256 of the whole file; the descriptor's offset is
// neither used nor changed.
[[nodiscard]] Result<std::string> FileDigest(int fd);

// A verified release, held open read-only (close-on-exec) from its verification until a
// hand-over starts the new process from this very descriptor: whatever later happens to
// the name `path`, the program started is the file that was checked.
class StagedRelease {
  public:
    StagedRelease(std::string version, std::string path, std::string digest, int fd);
    ~StagedRelease();
    StagedRelease(const StagedRelease&) = delete;
    StagedRelease& operator=(const StagedRelease&) = delete;

    const std::string version;
    const std::string path;    // <dir>/pellux@<version>
    const std::string digest;  // the digest it was verified against
    int Fd() const { return fd_; }
    // Hashes the held file again: an error naming path when its content no longer has
    // the verified digest, or when it cannot be read.
    [[nodiscard]] Status Verify() const;

  private:
    int fd_;
};

// Bounds of one release download.
struct DownloadBounds {
    int64_t maxBytes = kReleaseMaxBytes;
    long totalSeconds = kReleaseDownloadSeconds;
};

// Downloads the release of version into a new private file in dir, checks it against
// the digest, makes it executable (0755) and renames it to <dir>/pellux@<version>. A file
// that is partly written, larger than bounds.maxBytes, or fails the check never carries
// the final name and is removed; a file or symlink already under the final name is
// replaced, never written through. A version that is not UsableVersion is refused before
// any network or file access.
[[nodiscard]] Result<std::shared_ptr<const StagedRelease>> DownloadFile(
    const std::string& version, const std::string& expectedDigest, const std::string& dir = "/tmp",
    DownloadBounds bounds = {});

// The release a hand-over to the staged version starts; null while none is staged.
std::shared_ptr<const StagedRelease> Staged();
void SetStaged(std::shared_ptr<const StagedRelease> release);
// Forgets release if it is still the staged one (a newer one is left alone).
void DropStaged(const std::shared_ptr<const StagedRelease>& release);

}  // namespace pellux::release
