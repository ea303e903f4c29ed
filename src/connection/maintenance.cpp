// Background maintenance: replica-set refresh, settings refresh, StatsD heartbeat, the
// debug report and the self-update check, each on a thread of its own driven by a tick
// source.
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "config/configer.hpp"
#include "config/replset_conf.hpp"
#include "connection/proxy.hpp"
#include "connection/ticker.hpp"
#include "connection/worker.hpp"
#include "release/update.hpp"
#include "statistics/metrics.hpp"
#include "utils/logger.hpp"
#include "utils/tools.hpp"

namespace pellux::connection {

namespace {

// The tick sources start with the process, so a task's first tick comes one period
// after start whenever the task itself starts.
const Ticker::Clock::time_point kProcessStart = Ticker::Clock::now();

}  // namespace

std::chrono::milliseconds TickPeriod(std::chrono::milliseconds normal) {
    // For tests only: PELLUX_TEST_TICK_MS shortens every period to that many milliseconds.
    if (auto ms = utils::EnvInt("PELLUX_TEST_TICK_MS"); ms && *ms > 0)
        return std::chrono::milliseconds(*ms);
    return normal;
}

Ticker::Ticker(std::chrono::milliseconds period, Clock::time_point start, Hooks hooks)
    : period_(std::max(period, std::chrono::milliseconds(1))),
      start_(start),
      hooks_(std::move(hooks)) {
    if (!hooks_.now) hooks_.now = [] { return Clock::now(); };
    if (!hooks_.sleep) hooks_.sleep = [](Clock::duration d) { std::this_thread::sleep_for(d); };
}

void Ticker::Wait() {
    auto due = start_ + period_ * (taken_ + 1);
    auto now = hooks_.now();
    if (now < due) {
        hooks_.sleep(due - now);
        ++taken_;
        return;
    }
    // Ticks that fell due while the task was busy collapse into this one.
    taken_ = (now - start_) / period_;
}

void Proxy::StartBackground() {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    if (userConf->IsDebug()) {
        std::thread([this] {
            Ticker t(TickPeriod(seconds(10)), kProcessStart);
            for (;;) {
                t.Wait();
                utils::Logf("request count: %u, rPool conn count: %u, wPool conn count: %u\n",
                            reqCount.load(), readPool->ConnTotal(), writePool->ConnTotal());
            }
        }).detach();
    }
    std::thread([this] {
        Ticker t(TickPeriod(seconds(10)), kProcessStart);
        for (;;) {
            t.Wait();
            flushReplset();
        }
    }).detach();
    std::thread([this] {
        Ticker t(TickPeriod(seconds(10)), kProcessStart);
        for (;;) {
            t.Wait();
            reloadConf();
        }
    }).detach();
    std::thread([this] {
        Ticker t(TickPeriod(seconds(5)), kProcessStart);
        const std::string bucket = statistics::metrics::Bucket(
            {"web", "vesk.pellux", userConf->GetString("appName"), "ping"});
        for (;;) {
            t.Wait();
            statistics::metrics::Timing(bucket, 0);
        }
    }).detach();
    // Off with -update=false, or with no registry to ask: nothing is ever staged then.
    if (!selfUpdate || release::RegistryURL().empty()) return;
    std::thread([this] {
        Ticker t(TickPeriod(seconds(3600)), kProcessStart);
        for (;;) {
            t.Wait();
            updatePellux();
        }
    }).detach();
}

void Proxy::flushReplset() {
    std::string primary = replsetConf->GetString("primary");
    auto secondaries = replsetConf->GetRealSecondary();
    // Compared after each publication of the refresh, so that the write pool leaves the
    // old primary as soon as the new one is known, before slow members have answered.
    auto follow = [&] {
        std::string newPrimary = replsetConf->GetString("primary");
        auto newList = replsetConf->GetRealSecondary();
        if (newPrimary != primary) {
            reopen(*writePool);
            primary = std::move(newPrimary);
        }
        static const config::StrList kEmpty;
        if (utils::SecondaryChanged(secondaries ? *secondaries : kEmpty,
                                    newList ? *newList : kEmpty)) {
            reopen(*readPool);
            secondaries = std::move(newList);
        }
    };
    config::RefreshOptions opts;
    opts.probeTimeout = config::ProbeTimeoutFromSetting(userConf->GetInt("connTimeout"));
    opts.published = follow;
    if (auto st = replsetConf->Reload(opts); !st)
        utils::Log("proxy.(*Proxy)flushReplset.e1: " + st.error().text);
    // A view that a new seed address brought meanwhile is followed here.
    follow();
}

void Proxy::reloadConf() {
    int64_t oldR = userConf->GetInt("rConnLimit");
    int64_t oldW = userConf->GetInt("wConnLimit");
    std::string oldStatsd = userConf->GetStatsdURL();
    bool loaded = userConf->Reload().has_value();
    followSeedAddress();
    if (!loaded) return;
    if (userConf->GetInt("rConnLimit") != oldR) reopen(*readPool);
    if (userConf->GetInt("wConnLimit") != oldW) reopen(*writePool);
    if (userConf->GetStatsdURL() != oldStatsd) statistics::metrics::InitStatsd(*userConf);
}

void Proxy::followSeedAddress() {
    // The view moves to a changed "mongoAddr" only once it is built from it; until then
    // the old view serves, and the new address is tried at every settings refresh. The
    // log gets one line when that starts failing and one when it works: the address
    // itself is never logged (it may carry credentials).
    std::string addr = userConf->GetString("mongoAddr");
    if (addr == replsetConf->SeedAddress()) {
        if (seedFailures_ > 0)
            utils::Log(
                "proxy.(*Proxy)reloadConf: mongoAddr is back to the address of the "
                "current replica-set view");
        seedFailing_.clear();
        seedFailures_ = 0;
        return;
    }
    if (addr != seedFailing_) seedFailures_ = 0;
    if (auto st = replsetConf->InitReplset(addr); !st) {
        if (seedFailures_ == 0) utils::Log("proxy.(*Proxy)reloadConf.e1: " + st.error().text);
        seedFailing_ = addr;
        ++seedFailures_;
        return;
    }
    if (seedFailures_ > 0) {
        utils::Logf(
            "proxy.(*Proxy)reloadConf: replica-set view built from the new mongoAddr "
            "after %lld failed attempts\n",
            static_cast<long long>(seedFailures_));
    }
    seedFailing_.clear();
    seedFailures_ = 0;
}

void Proxy::updatePellux() {
    auto answer = release::GetPelluxdVer();
    if (!answer) {
        utils::Log(answer.error().text);
        return;
    }
    const std::string& latest = answer->latest;
    if (latest.empty()) return;
    // Registry text goes no further, not even into a log line, unless it is a plain
    // version.
    if (auto ok = release::CheckVersion(latest); !ok) {
        utils::Log("latest version " + release::ShowVersion(latest) +
                   " ignored: " + ok.error().text);
        return;
    }
    if (latest == config::VersionNumber() || !NewVer().empty()) return;
    auto digest = release::PublishedDigest(answer->document, latest);
    if (!digest) {
        utils::Log(digest.error().text);
        return;
    }
    auto staged = release::DownloadFile(latest, *digest);
    if (!staged) {
        utils::Log(staged.error().text);
        return;
    }
    // The release first, then the version: whoever sees the version finds the release.
    release::SetStaged(std::move(*staged));
    SetNewVer(latest);
}

}  // namespace pellux::connection
