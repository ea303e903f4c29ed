// Command-line options: one or two leading dashes, values after "=" or as the next
// argument, booleans alone or with "=true"/"=false", parsing stops at the first argument
// that is not an option (or after "--").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pellux::utils {

class FlagSet {
  public:
    explicit FlagSet(std::string program) : program_(std::move(program)) {}

    void String(std::string* target, std::string name, std::string def, std::string help);
    void Bool(bool* target, std::string name, bool def, std::string help);
    void Int(int64_t* target, std::string name, int64_t def, std::string help);

    enum class Outcome { Ok, Help, Error };
    // Parses args (without the program name). On Error, error() tells why.
    Outcome Parse(const std::vector<std::string>& args);
    const std::string& error() const { return error_; }
    // Arguments left after the options.
    const std::vector<std::string>& rest() const { return rest_; }
    // Every option with its help text and default, sorted by name.
    std::string Usage() const;

  private:
    enum class Kind { String, Bool, Int };
    struct Flag {
        std::string name;
        Kind kind;
        std::string help;
        std::string def;  // the default as text
        void* target;
    };
    Flag* find(const std::string& name);
    bool set(Flag& f, const std::string& value);

    std::string program_;
    std::vector<Flag> flags_;
    std::vector<std::string> rest_;
    std::string error_;
};

// Go-style boolean texts: 1 t T TRUE true True / 0 f F FALSE false False.
bool ParseBool(const std::string& s, bool* out);

}  // namespace pellux::utils
