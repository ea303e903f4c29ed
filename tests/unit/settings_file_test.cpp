// Settings from a local file: loading, reading again only when the file changes, failed
// loads that keep the settings, the log lines of a refresh, and the texts that describe
// where settings and slow-query records go.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config/replset_conf.hpp"
#include "config/user_conf.hpp"
#include "utils/logger.hpp"

using namespace pellux;
using namespace pellux::config;
using ::testing::StartsWith;

namespace {

// A directory of its own for each test, removed with what it holds.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = ::testing::TempDir() + "pellux-settings-XXXXXX";
        path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
        EXPECT_FALSE(path_.empty());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::trunc | std::ios::binary);
    f << text;
}

// Sets the file's modification time to `secondsAgo` seconds before now, whole seconds.
void setAge(const std::string& path, time_t secondsAgo) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - secondsAgo;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string record(int reqLimit, const std::string& more = "") {
    return R"({"mongoAddr":"127.0.0.1:27017","reqLimit":)" + std::to_string(reqLimit) +
           (more.empty() ? "" : "," + more) + "}";
}

std::shared_ptr<userConf> fileConf(const std::string& path) {
    return std::make_shared<userConf>(SettingsFile{path}, false, Deployment::Defaults());
}

// The messages of a log file, without their date and time.
std::vector<std::string> messages(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> got;
    for (std::string line; std::getline(in, line);) got.push_back(line.substr(20));
    return got;
}

}  // namespace

TEST(SettingsFile, LoadsTheRecordAndNamesItsSource) {
    TempDir dir;
    const std::string path = dir / "pellux.json";
    writeFile(path, record(250, R"("slowMs":40,"appName":"shop","env":"prod")"));
    auto uc = NewFileUserConf(path, true);
    ASSERT_TRUE(uc) << uc.error().text;
    auto& c = **uc;
    EXPECT_TRUE(c.IsDebug());
    EXPECT_EQ(c.GetString("mongoAddr"), "127.0.0.1:27017");
    EXPECT_EQ(c.GetUint32("reqLimit"), 250u);
    EXPECT_EQ(c.Hot().slowMs, 40);
    EXPECT_EQ(c.GetString("appName"), "shop");
    EXPECT_EQ(c.Source(), "file " + path);

    // Slow-query records go to a file: the default until one is set, then the one set at
    // start-up, and the record's slowLogFile over both.
    EXPECT_EQ(c.SlowLogFile(), "pellux-slow.jsonl");
    c.SetSlowLogDefault("/var/log/pellux/pellux-slow.jsonl");
    EXPECT_EQ(c.SlowLogFile(), "/var/log/pellux/pellux-slow.jsonl");
    writeFile(path, record(250, R"("slowLogFile":"/data/slow.jsonl")"));
    setAge(path, 50);
    ASSERT_TRUE(c.Reload());
    EXPECT_EQ(c.SlowLogFile(), "/data/slow.jsonl");
}

TEST(SettingsFile, SourceOfTheTableServiceHoldsNoSecret) {
    struct Case {
        std::string base;
        std::string id;
        std::string want;
    };
    const Case cases[] = {
        {"https://tables.example", "dep1", "table service https://tables.example id dep1"},
        {"https://ops:s3cret@tables.example/api", "dep1",
         "table service https://tables.example/api id dep1"},
        {"http://127.0.0.1:8080?token=s3cret", "dep 2",
         "table service http://127.0.0.1:8080 id \"dep 2\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        userConf uc(c.id, false, Deployment{c.base, "a", "b", "d"}, nullptr);
        EXPECT_EQ(uc.Source(), c.want);
        // Records go to the table service.
        EXPECT_EQ(uc.SlowLogFile(), "");
    }
}

TEST(SettingsFile, RedactBaseURLDropsCredentialsQueryAndFragment) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://tables.example", "https://tables.example"},
        {"https://u:p@tables.example", "https://tables.example"},
        {"https://u:p@w@tables.example:8443/v1", "https://tables.example:8443/v1"},
        {"https://u@tables.example/x?appId=1&key=s#frag", "https://tables.example/x"},
        {"http://[::1]:80/a@b", "http://[::1]:80/a@b"},
        {"tables.example/base", "tables.example/base"},
        {"user:pw@tables.example", "tables.example"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(RedactBaseURL(in), want) << in;
}

TEST(SettingsFile, DefaultSlowLogFileIsBesideTheLogOrInTheWorkingDirectory) {
    struct Case {
        const char* logPath;
        const char* workDir;
        const char* want;
    };
    const Case cases[] = {
        {"/var/log/pellux.log", "/srv", "/var/log/pellux-slow.jsonl"},
        {"logs/p.log", "/srv", "logs/pellux-slow.jsonl"},
        {"p.log", "/srv", "pellux-slow.jsonl"},
        {"/p.log", "/srv", "/pellux-slow.jsonl"},
        {"", "/srv/app", "/srv/app/pellux-slow.jsonl"},
        {"", "/", "/pellux-slow.jsonl"},
        {"", "", "pellux-slow.jsonl"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DefaultSlowLogPath(c.logPath, c.workDir), c.want) << c.logPath << c.workDir;
}

// The file is read again when its modification time, size or identity changes, and not
// otherwise; a version written within the last second may still change without its stamp
// showing it, so it is read again too.
TEST(SettingsFile, ReadAgainOnlyWhenTheFileChanges) {
    struct Case {
        const char* name;
        // Changes the file after a load of record(100) made 100 s old.
        std::function<void(const std::string&)> change;
        uint32_t wantReqLimit;
    };
    const Case cases[] = {
        {"nothing", [](const std::string&) {}, 100u},
        {"same size and time",
         [](const std::string& p) {
             writeFile(p, record(200));
             setAge(p, 100);
         },
         100u},
        {"newer time",
         [](const std::string& p) {
             writeFile(p, record(200));
             setAge(p, 90);
         },
         200u},
        {"older time",
         [](const std::string& p) {
             writeFile(p, record(200));
             setAge(p, 500);
         },
         200u},
        {"other size",
         [](const std::string& p) {
             writeFile(p, record(2000));
             setAge(p, 100);
         },
         2000u},
        {"replaced by another file",
         [](const std::string& p) {
             writeFile(p + ".new", record(300));
             setAge(p + ".new", 100);
             ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
         },
         300u},
        {"just written",
         [](const std::string& p) {
             writeFile(p, record(200));
             setAge(p, 0);
         },
         200u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "s.json";
        writeFile(path, record(100));
        setAge(path, 100);
        auto uc = fileConf(path);
        ASSERT_TRUE(uc->init());
        ASSERT_EQ(uc->GetUint32("reqLimit"), 100u);
        c.change(path);
        ASSERT_TRUE(uc->Reload());
        EXPECT_EQ(uc->GetUint32("reqLimit"), c.wantReqLimit);
    }

    // A version read within a second of being written is read again although its stamp
    // stays: a second write in the same clock tick is not missed.
    TempDir dir;
    const std::string path = dir / "s.json";
    writeFile(path, record(100));
    setAge(path, 0);
    auto uc = fileConf(path);
    ASSERT_TRUE(uc->init());
    writeFile(path, record(400));
    setAge(path, 0);
    ASSERT_TRUE(uc->Reload());
    EXPECT_EQ(uc->GetUint32("reqLimit"), 400u);
}

// A file that cannot be read, or does not hold a settings record, is a failed load: at
// start-up it stops the start, at a refresh the current settings stay.
TEST(SettingsFile, AFileThatIsNoRecordIsAFailedLoad) {
    const std::string tooBig =
        record(100, "\"pad\":\"" + std::string(kMaxSettingsBytes, 'x') + "\"");
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        std::string wantTail;  // after "config.(*userConf)readFile."
        bool prefixOnly = false;
    };
    const Case cases[] = {
        {"missing", [](const std::string& p) { ::unlink(p.c_str()); },
         "e1: settings file PATH: No such file or directory"},
        {"directory",
         [](const std::string& p) {
             ::unlink(p.c_str());
             ::mkdir(p.c_str(), 0755);
         },
         "e2: settings file PATH: not a regular file"},
        {"fifo",
         [](const std::string& p) {
             ::unlink(p.c_str());
             ::mkfifo(p.c_str(), 0644);
         },
         "e2: settings file PATH: not a regular file"},
        {"too large", [&](const std::string& p) { writeFile(p, tooBig); },
         "e2: settings file PATH: larger than 1048576 bytes"},
        {"not json", [](const std::string& p) { writeFile(p, "mongoAddr=h:1"); },
         "e3: settings file PATH: [json.exception.parse_error.101] parse error", true},
        {"empty", [](const std::string& p) { writeFile(p, ""); },
         "e3: settings file PATH: [json.exception.parse_error.101]", true},
        {"null", [](const std::string& p) { writeFile(p, "null"); },
         "e3: settings file PATH: json: cannot decode null into a map of settings"},
        {"empty object", [](const std::string& p) { writeFile(p, "{}"); },
         "e4: settings file PATH: not a settings record: mongoAddr is missing"},
        {"no reqLimit", [](const std::string& p) { writeFile(p, R"({"mongoAddr":"h:1"})"); },
         "e4: settings file PATH: not a settings record: reqLimit is missing"},
        {"reqLimit ten",
         [](const std::string& p) { writeFile(p, R"({"mongoAddr":"h:1","reqLimit":"ten"})"); },
         "e4: settings file PATH: not a settings record: reqLimit is not a number"},
        {"bad seed",
         [](const std::string& p) {
             writeFile(p, R"({"mongoAddr":"mongodb://u:s3cret@h:x/","reqLimit":1})");
         },
         "e4: settings file PATH: not a settings record: mongoAddr is no seed address: "
         "invalid host list in connection string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "s.json";
        std::string want = "config.(*userConf)readFile." + c.wantTail;
        want.replace(want.find("PATH"), 4, path);

        writeFile(path, record(100, R"("a":1)"));
        setAge(path, 100);
        auto uc = fileConf(path);
        ASSERT_TRUE(uc->init());
        c.make(path);
        auto st = uc->Reload();
        ASSERT_FALSE(st);
        if (c.prefixOnly)
            EXPECT_THAT(st.error().text, StartsWith(want));
        else
            EXPECT_EQ(st.error().text, want);
        EXPECT_EQ(st.error().text.find("s3cret"), std::string::npos);
        EXPECT_EQ(uc->GetUint32("reqLimit"), 100u);
        EXPECT_EQ(uc->GetInt("a"), 1);

        auto fresh = NewFileUserConf(path, false);
        ASSERT_FALSE(fresh);
        EXPECT_THAT(fresh.error().text, StartsWith("config.NewFileUserConf.e1: " + want));
    }
}

// A refresh logs one line when the file starts failing and one when it works again, also
// while a broken version stays unchanged (it gives the same failure without being read).
TEST(SettingsFile, AFailingFileIsLoggedOnceAndItsRecoveryOnce) {
    TempDir dir;
    const std::string log = dir / "log";
    utils::InitLogger(log);
    const std::string path = dir / "s.json";
    writeFile(path, record(100));
    setAge(path, 100);
    auto uc = fileConf(path);
    ASSERT_TRUE(uc->init());

    const std::string failed =
        "config.(*userConf)Reload: settings reload failed, the current settings stay: "
        "config.(*userConf)readFile.";
    const std::string again = "config.(*userConf)Reload: settings reload works again";
    writeFile(path, "{}");
    setAge(path, 90);
    for (int i = 0; i < 3; ++i) {
        auto st = uc->Reload();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, "config.(*userConf)readFile.e4: settings file " + path +
                                       ": not a settings record: mongoAddr is missing");
    }
    writeFile(path, R"({"mongoAddr":"h:1"})");  // another broken version
    setAge(path, 80);
    ASSERT_FALSE(uc->Reload());
    ::unlink(path.c_str());
    ASSERT_FALSE(uc->Reload());
    writeFile(path, record(7));
    setAge(path, 70);
    ASSERT_TRUE(uc->Reload());
    ASSERT_TRUE(uc->Reload());
    EXPECT_EQ(uc->GetUint32("reqLimit"), 7u);

    EXPECT_EQ(messages(log),
              (std::vector<std::string>{failed + "e4: settings file " + path +
                                            ": not a settings record: mongoAddr is missing",
                                        again}));
}

// A settings record needs a mongoAddr that reads as a seed address; the reason names the
// setting and never quotes credentials.
TEST(SettingsFile, MongoAddrMustReadAsASeedAddress) {
    const std::string prefix = "mongoAddr is no seed address: ";
    const std::pair<std::string, std::string> cases[] = {
        {"h:1", ""},
        {"h1:1,h2:2", ""},
        {"mongodb://u:s3cret@h1:1,h2:2/admin?replicaSet=rs0", ""},
        {"h:notaport", prefix + "invalid port \"notaport\""},
        {"h:1,,h:2", prefix + "empty host in seed list"},
        {"mongodb://u:s3cret@h:x/", prefix + "invalid host list in connection string"},
        {"mongodb://u:s3cret@/", prefix + "connection string without hosts"},
        {"u:s3cret@h:1", prefix + "credentials are only accepted in a mongodb:// connection "
                                  "string"},
        // A mongodb+srv:// name is checked at load and looked up when the set is found.
        {"mongodb+srv://u:s3cret@cluster0.example.com/shop?authSource=admin", ""},
        {"mongodb+srv://cluster0.example.com/?tls=false", ""},
        {"mongodb+srv://cluster0.example.com:27017",
         prefix + "a mongodb+srv:// connection string names one host, without a port"},
        {"mongodb+srv://a.example.com,b.example.com",
         prefix + "a mongodb+srv:// connection string names one host, without a port"},
        {"mongodb+srv://u:s3cret@/", prefix + "connection string without hosts"},
        {"mongodb+srv://cluster0.example.com/?tls=false&tlsCAFile=/ca.pem",
         "mongoAddr: connection string sets tls=false but also tls options"},
        {"mongodb+srv://cluster0.example.com/?directConnection=true",
         "mongoAddr: connection string option \"directConnection\" is not supported (Pellux "
         "takes replicaSet, authSource, authMechanism and the tls options)"},
        {"mongodb+srvx://h", prefix + "unsupported connection string scheme"},
        // TLS toward the members: its options are read, and what they name must load.
        {"mongodb://h:1/?tls=false&replicaSet=rs0", ""},
        {"mongodb://u:s3cret@h:1/?replicaSet=rs0&tls=true", ""},
        {"mongodb://h:1/?SSL=TRUE&tlsAllowInvalidHostnames=false", ""},
        {"mongodb://h:1/?ssl=1", "mongoAddr: connection string option ssl must be true or false"},
        {"mongodb://h:1/?tls=true&ssl=false",
         "mongoAddr: connection string options tls and ssl contradict each other"},
        {"mongodb://h:1/?tls=false&tlsAllowInvalidHostnames=true",
         "mongoAddr: connection string sets tls=false but also tls options"},
        {"mongodb://h:1/?tlsCAFile=", "mongoAddr: connection string option tlsCAFile is empty"},
        {"mongodb://h:1/?tlsCAFile=/nonexistent/ca.pem",
         "mongoAddr: tls toward the members: CA file \"/nonexistent/ca.pem\": "},
        {"mongodb://h:1/?tls=true&tlsCertificateKeyFile=/nonexistent/me.pem",
         "mongoAddr: tls toward the members: certificate of \"/nonexistent/me.pem\": "},
        // Options that would weaken the check of a member's certificate are refused.
        {"mongodb://h:1/?tls=true&tlsInsecure=true",
         "mongoAddr: connection string option \"tlsInsecure\" is not supported (Pellux takes "
         "tls, tlsCAFile, tlsCertificateKeyFile, tlsAllowInvalidHostnames)"},
        {"mongodb://h:1/?tls=true&tlsAllowInvalidCertificates=true",
         "mongoAddr: connection string option \"tlsAllowInvalidCertificates\" is not supported "
         "(Pellux takes tls, tlsCAFile, tlsCertificateKeyFile, tlsAllowInvalidHostnames)"},
        {"mongodb://h:1/?sslPEMKeyFile=/k.pem",
         "mongoAddr: connection string option \"sslPEMKeyFile\" is not supported (Pellux takes "
         "tls, tlsCAFile, tlsCertificateKeyFile, tlsAllowInvalidHostnames)"},
        // What Pellux would not do is refused by name, never dropped.
        {"mongodb://u:p@h:1/db?authSource=admin&authMechanism=SCRAM-SHA-256&replicaSet=r", ""},
        {"mongodb://h:1/?w=majority",
         "mongoAddr: connection string option \"w\" is not supported (Pellux takes replicaSet, "
         "authSource, authMechanism and the tls options)"},
        {"mongodb://h:1/?authMechanism=MONGODB-X509",
         "mongoAddr: connection string option authMechanism \"MONGODB-X509\" is not supported: "
         "Pellux logs in with SCRAM-SHA-1 or SCRAM-SHA-256"},
        {"mongodb://u:s3cret%zz@h:1/",
         "mongoAddr: connection string credentials are not percent-encoded"},
        {"mongodb://:s3cret@h:1/", "mongoAddr: connection string credentials without a user"},
    };
    for (const auto& [addr, want] : cases) {
        SCOPED_TRACE(addr);
        DynMap m;
        m.emplace("mongoAddr", Dyn{addr});
        m.emplace("reqLimit", Dyn{1.0});
        auto st = CheckSettingsRecord(m);
        if (want.empty()) {
            EXPECT_TRUE(st) << st.error().text;
        } else {
            ASSERT_FALSE(st);
            // A reason that ends in ": " is followed by OpenSSL's own words.
            if (want.ends_with(": "))
                EXPECT_TRUE(st.error().text.starts_with(want)) << st.error().text;
            else
                EXPECT_EQ(st.error().text, want);
        }
    }
}

// How a connection string asks for TLS toward the members.
TEST(SettingsFile, ConnectionStringTls) {
    using pellux::config::SeedTls;
    const std::pair<const char*, SeedTls> cases[] = {
        {"h1:1,h2:2", {}},
        {"mongodb://h:1/?tls=false", {}},
        {"mongodb://h:1/?ssl=true", {true, "", "", false}},
        // Any tls option asks for TLS.
        {"mongodb://h:1/?tlsCAFile=%2Fetc%2Fca.pem", {true, "/etc/ca.pem", "", false}},
        {"mongodb://h:1/?TLSALLOWINVALIDHOSTNAMES=True&tlsCertificateKeyFile=/k.pem",
         {true, "", "/k.pem", true}},
        {"mongodb://h:1/?tls=true&tlsAllowInvalidHostnames=false", {true, "", "", false}},
        // mongodb+srv:// means TLS unless it says otherwise.
        {"mongodb+srv://c.example.com", {true, "", "", false}},
        {"mongodb+srv://c.example.com/?tls=false", {}},
        {"mongodb+srv://c.example.com/?tlsCAFile=/ca.pem", {true, "/ca.pem", "", false}},
    };
    for (const auto& [addr, want] : cases) {
        SCOPED_TRACE(addr);
        auto l = pellux::config::SeedLoginOf(addr);
        ASSERT_TRUE(l) << l.error().text;
        EXPECT_EQ(l->tls.enabled, want.enabled);
        EXPECT_EQ(l->tls.caFile, want.caFile);
        EXPECT_EQ(l->tls.certificateKeyFile, want.certificateKeyFile);
        EXPECT_EQ(l->tls.allowInvalidHostnames, want.allowInvalidHostnames);
    }
}

// The TXT record of a mongodb+srv:// name: authSource and replicaSet only, and the
// string's own options win over it.
TEST(SettingsFile, SrvTxtOptions) {
    struct C {
        const char* addr;
        const char* txt;
        const char* db;  // the login database, or nullptr: refused with `why`
        const char* why;
    };
    const C cases[] = {
        {"mongodb+srv://u:p@c.example.com", "authSource=users&replicaSet=rs0", "users", ""},
        {"mongodb+srv://u:p@c.example.com/?authSource=admin", "authSource=users", "admin", ""},
        {"mongodb+srv://u:p@c.example.com/shop", "", "shop", ""},
        {"mongodb+srv://u:p@c.example.com/shop", "authSource=users", "users", ""},
        {"mongodb+srv://c.example.com", "tls=false", nullptr,
         "TXT record option \"tls\" is not allowed (only authSource and replicaSet are)"},
        {"mongodb+srv://c.example.com", "loadBalanced=true", nullptr,
         "TXT record option \"loadBalanced\" is not allowed (only authSource and replicaSet "
         "are)"},
        {"mongodb+srv://c.example.com", "authSource", nullptr,
         "TXT record option \"authSource\" has no value"},
        {"mongodb+srv://c.example.com", "authSource=", nullptr,
         "TXT record option authSource is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.addr) + " TXT " + c.txt);
        auto l = pellux::config::SeedLoginOf(c.addr, c.txt);
        if (c.db == nullptr) {
            ASSERT_FALSE(l);
            EXPECT_EQ(l.error().text, c.why);
            continue;
        }
        ASSERT_TRUE(l) << l.error().text;
        EXPECT_EQ(l->db, c.db);
    }
}

// The login a connection string carries, decoded.
TEST(SettingsFile, ConnectionStringLogin) {
    struct C {
        const char* addr;
        const char *user, *pwd, *db, *mechanism;
    };
    const C cases[] = {
        {"h1:1,h2:2", "", "", "", ""},
        {"mongodb://h1:1/", "", "", "", ""},
        {"mongodb://al%40ce:p%3Ass%2Fw@h1:1,h2:2/shop", "al@ce", "p:ss/w", "shop", ""},
        {"mongodb://al:pw@h1:1/shop?authSource=admin&authMechanism=SCRAM-SHA-1", "al", "pw",
         "admin", "SCRAM-SHA-1"},
        {"mongodb://al@h1:1?authSource=users", "al", "", "users", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        auto l = pellux::config::SeedLoginOf(c.addr);
        ASSERT_TRUE(l) << l.error().text;
        EXPECT_EQ(l->user, c.user);
        EXPECT_EQ(l->pwd, c.pwd);
        EXPECT_EQ(l->db, c.db);
        EXPECT_EQ(l->mechanism, c.mechanism);
    }
}
