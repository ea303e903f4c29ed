// The start-up report: the one log line that says a process is ready to serve, where it
// listens, the replica-set members it found and where its settings come from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pellux::connection {

struct ServingReport {
    // A listening address and its port; an empty host stands for every local address.
    struct Address {
        std::string host;
        uint16_t port = 0;
    };
    std::vector<Address> listening;
    std::string primary;
    std::vector<std::string> secondaries;  // the primary among them is left out
    std::string settingsSource;            // UserConf::Source()
    std::string slowLogFile;               // empty: slow queries go to the table service
};

// "serving on port 30017 (all addresses); primary 10.0.0.1:27017, secondaries
// 10.0.0.2:27017 10.0.0.3:27017; settings from file /etc/pellux.json; slow queries to
// /var/log/pellux-slow.jsonl". A specific address is written host:port ([host]:port for
// IPv6), several are joined by ", "; no secondary reads "secondaries none"; the slow-query
// part is left out when slowLogFile is empty.
std::string ServingLine(const ServingReport& r);

}  // namespace pellux::connection
