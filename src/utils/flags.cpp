// Command-line option parsing and the option list printed for help or a bad option.
#include "utils/flags.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace pellux::utils {

// Matching is exact, so "yes" or "tRUE" returns false. *out is written just on a match, which
// leaves a target at its default when the text is refused.
bool ParseBool(const std::string& s, bool* out) {
    static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
    // The comma expression stores the value and then yields true: the return value tells that the
    // text was recognised, not which boolean it named.
    for (auto* y : yes)
        if (s == y) return *out = true, true;
    for (auto* n : no)
        if (s == n) return *out = false, true;
    return false;
}

// The default is stored at registration, so the target holds a value even if its option is absent.
// flags_ keeps the raw pointer, so the target must outlive Parse.
void FlagSet::String(std::string* target, std::string name, std::string def, std::string help) {
    *target = def;
    // def is moved from here, so this has to come after the copy into *target.
    flags_.push_back({std::move(name), Kind::String, std::move(help), std::move(def), target});
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string help) {
    *target = def;
    flags_.push_back(
        {std::move(name), Kind::Bool, std::move(help), def ? "true" : "false", target});
}

void FlagSet::Int(int64_t* target, std::string name, int64_t def, std::string help) {
    *target = def;
    flags_.push_back({std::move(name), Kind::Int, std::move(help), std::to_string(def), target});
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
    for (auto& f : flags_)
        if (f.name == name) return &f;
    return nullptr;
}

// The casts from void* hold because String, Bool and Int each store a pointer of the type that
// matches the kind; a new kind needs both sides.
bool FlagSet::set(Flag& f, const std::string& value) {
    switch (f.kind) {
        case Kind::String:
            *static_cast<std::string*>(f.target) = value;
            return true;
        case Kind::Bool:
            return ParseBool(value, static_cast<bool*>(f.target));
        case Kind::Int: {
            // strtoll would consume nothing from an empty text, leave end on the terminator and
            // pass it off as 0.
            if (value.empty()) return false;
            // strtoll sets errno on failure but does not clear it on success, so a stale value
            // would refuse a good number.
            errno = 0;
            char* end = nullptr;
            // Base 0 reads the prefix: "0x10" is 16 and "010" is 8.
            long long v = std::strtoll(value.c_str(), &end, 0);
            if (errno != 0 || end == nullptr || *end != '\0') return false;
            *static_cast<int64_t*>(f.target) = v;
            return true;
        }
    }
    return false;
}

// Targets are written as the options are met, with no rollback: after an Error or Help, options
// before that point keep their new values and rest_ is not updated.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-') break;  // "-" alone or a plain word ends the options
        size_t dashes = (a[1] == '-') ? 2 : 1;
        if (dashes == 2 && a.size() == 2) {  // "--" ends the options and is consumed
            ++i;
            break;
        }
        std::string body = a.substr(dashes);
        if (body.empty() || body[0] == '-' || body[0] == '=') {
            error_ = "bad flag syntax: " + a;
            return Outcome::Error;
        }
        std::string name = body, value;
        bool hasValue = false;
        // The first "=" splits, so "-uri=a=b" gives the name "uri" and the value "a=b".
        if (auto eq = body.find('='); eq != std::string::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
            hasValue = true;
        }
        Flag* f = find(name);
        if (f == nullptr) {
            // Reached after the lookup failed, so a registered option named "h" or "help" takes
            // precedence.
            if (name == "help" || name == "h") return Outcome::Help;
            error_ = "flag provided but not defined: -" + name;
            return Outcome::Error;
        }
        if (f->kind == Kind::Bool) {
            // A boolean does not take the next argument: "-v false" sets v to true, and "false"
            // then ends the options.
            if (!hasValue) value = "true";
            if (!set(*f, value)) {
                error_ = "invalid boolean value \"" + value + "\" for -" + name;
                return Outcome::Error;
            }
            continue;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                error_ = "flag needs an argument: -" + name;
                return Outcome::Error;
            }
            // The next argument is taken whatever it looks like, so "-n -5" gives -5; the
            // increment keeps the loop from reading it again as an option.
            value = args[++i];
        }
        if (!set(*f, value)) {
            error_ = "invalid value \"" + value + "\" for flag -" + name;
            return Outcome::Error;
        }
    }
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return Outcome::Ok;
}

// Sorts pointers, which leaves flags_ in registration order.
std::string FlagSet::Usage() const {
    std::vector<const Flag*> sorted;
    for (auto& f : flags_) sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(),
              [](const Flag* a, const Flag* b) { return a->name < b->name; });
    std::string out = "Usage of " + program_ + ":\n";
    for (const Flag* f : sorted) {
        out += "  -" + f->name;
        switch (f->kind) {
            case Kind::String:
                out += " string";
                break;
            case Kind::Int:
                out += " int";
                break;
            case Kind::Bool:
                break;
        }
        out += "\n    \t" + f->help;
        if (f->kind == Kind::String)
            out += " (default \"" + f->def + "\")";
        else
            out += " (default " + f->def + ")";
        out += "\n";
    }
    return out;
}

}  // namespace pellux::utils
