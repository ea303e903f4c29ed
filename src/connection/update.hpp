// Self-update: asks the package registry for the latest release and stages a verified
// copy of its executable in the temporary directory.
#pragma once

#include <string>

#include "utils/error.hpp"

namespace pellux::connection {

// Base URLs of the registry and the download mirror: PELLUX_REGISTRY_URL and
// PELLUX_DOWNLOAD_URL, or the values of the build.
std::string RegistryURL();
std::string DownloadURL();

// The version named by "dist-tags":{"latest":"..."} in the registry document text, or
// empty when the document has no such text.
std::string LatestFromDocument(const std::string& doc);

// Whether a version text can name a file and a URL path: 1 to 64 characters among letters,
// digits, ".", "-", "+" and "_", not starting with "." (no path separators, no "..").
bool UsableVersion(const std::string& version);

// Fetches the registry document; returns it and the latest version it names.
struct RegistryAnswer {
    std::string document;
    std::string latest;
};
Result<RegistryAnswer> GetPelluxdVer();

// The SRI digest ("sha256-<base64>") that the registry document publishes for the
// release file of this system and version, read from
// versions.<version>.pelluxDigests["pellux-<os>"].
Result<std::string> PublishedDigest(const std::string& doc, const std::string& version);

// "sha256-" + Base64 of the file's SHA-256.
Result<std::string> FileDigest(int fd);

// Downloads the release of version into a new private file in dir, checks it against
// the digest, makes it executable (0755) and renames it to <dir>/pellux@<version>. A file
// that is partly written or fails the check never carries the final name; a file or
// symlink already under the final name is replaced, never written through. A version
// that is not UsableVersion is refused before any network or file access.
Status DownloadFile(const std::string& version, const std::string& expectedDigest,
                    const std::string& dir = "/tmp");

}  // namespace pellux::connection
