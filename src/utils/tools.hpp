// Small helpers shared by several packages: random draws, list tests, process helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellux::utils {

// a + a uniformly drawn integer in [0, b - a); the caller guarantees b > a.
int64_t RandInt(int64_t a, int64_t b);

// Whether some element of list equals text exactly.
// Whether a and b are equal ignoring the case of ASCII letters (command names, option keys).
bool EqualFold(std::string_view a, std::string_view b);
bool IncludeItem(const std::vector<std::string>& list, std::string_view text);

// True when the lengths differ, or when the number of equal pairs (old[i], new[j])
// differs from the length: an order-insensitive comparison for lists without repeats.
bool SecondaryChanged(const std::vector<std::string>& oldList,
                      const std::vector<std::string>& newList);

// The environment variable's text, or fallback when it is unset or empty.
std::string EnvOr(const char* name, std::string_view fallback);

// The environment variable as a whole decimal integer; nullopt when it is unset or is not
// one (empty, trailing text, out of range).
std::optional<long> EnvInt(const char* name);

// "MONGO_PPID" when it parses to a non-zero number, else the parent's process id.
int GetPPID();

// "/tmp/pellux@<version>" for a non-empty version, else the program's own path.
std::string GetForkCmd(std::string_view version, std::string_view ownPath);

// The machine's host name, empty when it cannot be read.
std::string Hostname();

}  // namespace pellux::utils
