// Slow-query records: the body encoding, Save, and the libcurl multi poster behind it.
#include "statistics/baas.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "config/curl_setup.hpp"
#include "internal/json_writer.hpp"
#include "utils/logger.hpp"

namespace pellux::statistics::baas {

namespace json = internal::json;

std::string EncodeBody(const SlowLog& log) {
    std::string out;
    out.reserve(log.ReqPayload.size() + log.PelluxVer.size() + log.AppID.size() +
                log.AppName.size() + log.Hostname.size() + 128);
    out.append("{\"body\":{\"pelluxVer\":");
    json::AppendString(out, log.PelluxVer);
    out.append(",\"appId\":");
    json::AppendString(out, log.AppID);
    out.append(",\"appName\":");
    json::AppendString(out, log.AppName);
    out.append(",\"hostname\":");
    json::AppendString(out, log.Hostname);
    out.append(",\"queryTime\":");
    out.append(std::to_string(log.QueryTime));
    out.append(",\"reqPayload\":");
    json::AppendString(out, log.ReqPayload);
    out.append("}}");
    return out;
}

std::string CutPayload(std::string payload, size_t max) {
    max = std::max<size_t>(max, 64);
    if (payload.size() <= max) return payload;
    // The marker's count has at most as many digits as the whole size.
    auto marker = [](size_t n) { return "...[cut: " + std::to_string(n) + " bytes not shown]"; };
    size_t keep = json::PrefixAtCharBoundary(payload, max - marker(payload.size()).size());
    std::string m = marker(payload.size() - keep);
    payload.resize(keep);
    payload.append(m);
    return payload;
}

void Save(SlowLog log, std::shared_ptr<const config::UserConf> conf) {
    // Whatever happens here stays here: the caller is a request's bookkeeping.
    try {
        log.ReqPayload = CutPayload(std::move(log.ReqPayload));
        std::string body;
        try {
            body = EncodeBody(log);
        } catch (const std::exception& e) {
            utils::Log(std::string("request.(*SlowLog)Save.e1: ") + e.what());
            return;
        }
        if (!conf) {
            utils::Log("request.(*SlowLog)Save.e2: no deployment settings");
            return;
        }
        Result<std::string> url = conf->GetAPI("slow_log");
        if (!url) {
            utils::Log("request.(*SlowLog)Save.e2: " + url.error().text);
            return;
        }
        DefaultPoster().Post(std::move(*url), std::move(body));
    } catch (const std::exception& e) {
        utils::Log(std::string("request.(*SlowLog)Save: ") + e.what());
    }
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDropReportEvery = std::chrono::seconds(10);
constexpr int kPollMs = 1000;

struct Job {
    std::string url;
    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {};

    size_t bytes() const { return url.size() + body.size(); }
};

size_t discardBody(char*, size_t size, size_t nmemb, void*) {
    return size * nmemb;
}

}  // namespace

struct Poster::Impl {
    Limits limits;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;

    mutable std::mutex mu;
    std::condition_variable idleCv;
    std::deque<std::unique_ptr<Job>> queue;  // guarded by mu
    size_t inFlight = 0;                     // guarded by mu
    size_t heldBytes = 0;                    // guarded by mu: queued and running posts
    uint64_t droppedUnreported = 0;          // guarded by mu
    bool stop = false;                       // guarded by mu
    std::atomic<uint64_t> droppedTotal{0};

    Clock::time_point lastDropReport = Clock::now() - kDropReportEvery;
    std::vector<CURL*> live;  // running transfers; poster thread only, then the destructor
    std::thread thread;

    // Poster thread only: starts one transfer; false when libcurl refused it.
    bool start(std::unique_ptr<Job>& job) {
        CURL* h = curl_easy_init();
        if (h == nullptr) return false;
        Job* j = job.get();
        curl_easy_setopt(h, CURLOPT_PRIVATE, j);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, j->errbuf);
        curl_easy_setopt(h, CURLOPT_URL, j->url.c_str());
        config::SetTransferBounds(h, limits.connectTimeoutMs, limits.totalTimeoutMs);
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, j->body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(j->body.size()));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
        if (curl_multi_add_handle(multi, h) != CURLM_OK) {
            curl_easy_cleanup(h);
            return false;
        }
        live.push_back(h);
        job.release();  // owned by the handle's PRIVATE pointer until it is done
        return true;
    }

    // Poster thread only: logs the outcome of a finished transfer and frees it; returns the
    // bytes it held.
    size_t finish(CURL* h, CURLcode rc) {
        Job* raw = nullptr;
        curl_easy_getinfo(h, CURLINFO_PRIVATE, &raw);
        std::unique_ptr<Job> job(raw);
        size_t bytes = job->bytes();
        if (rc != CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            std::string text = job->errbuf[0] != 0 ? job->errbuf : curl_easy_strerror(rc);
            // A response that had begun failed while its body was read.
            utils::Log(
                (status != 0 ? "request.(*SlowLog)Save.e4: " : "request.(*SlowLog)Save.e3: ") +
                text);
        }
        curl_multi_remove_handle(multi, h);
        curl_easy_cleanup(h);
        std::erase(live, h);
        return bytes;
    }

    // One round: start what fits, drive the transfers, wait for activity. False to stop.
    bool step() {
        std::deque<std::unique_ptr<Job>> taken;
        uint64_t toReport = 0;
        {
            std::lock_guard lk(mu);
            if (stop) return false;
            while (!queue.empty() && inFlight < limits.maxInFlight) {
                taken.push_back(std::move(queue.front()));
                queue.pop_front();
                ++inFlight;
            }
            auto now = Clock::now();
            if (droppedUnreported != 0 && now - lastDropReport >= kDropReportEvery) {
                toReport = droppedUnreported;
                droppedUnreported = 0;
                lastDropReport = now;
            }
        }
        if (toReport != 0)
            utils::Logf("request.(*SlowLog)Save: dropped %llu slow-query records (queue full)",
                        static_cast<unsigned long long>(toReport));

        size_t done = 0;
        size_t freed = 0;
        for (auto& job : taken) {
            if (!start(job)) {
                utils::Log("request.(*SlowLog)Save.e3: cannot start an HTTP transfer");
                ++done;
                freed += job->bytes();
            }
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            freed += finish(m->easy_handle, m->data.result);
            ++done;
        }
        if (done != 0) {
            std::lock_guard lk(mu);
            inFlight -= done;
            heldBytes -= freed;
            if (inFlight == 0 && queue.empty()) idleCv.notify_all();
            // Freed slots: start queued posts at once rather than after the next wake.
            if (!queue.empty()) return true;
        }
        curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
        return true;
    }

    void run() {
        for (;;) {
            try {
                if (!step()) return;
            } catch (const std::exception& e) {
                // A failed allocation loses at most the posts of this round.
                utils::Log(std::string("request.(*SlowLog)Save: ") + e.what());
            }
        }
    }
};

Poster::Poster(Limits limits) : impl_(std::make_unique<Impl>()) {
    config::CurlGlobalInit();
    impl_->limits = limits;
    impl_->multi = curl_multi_init();
    impl_->headers = curl_slist_append(nullptr, "Content-Type: application/json");
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

Poster::~Poster() {
    {
        std::lock_guard lk(impl_->mu);
        impl_->stop = true;
    }
    curl_multi_wakeup(impl_->multi);
    impl_->thread.join();
    // Abandon what is still running: take every handle out of the multi and free it.
    for (CURL* h : impl_->live) {
        Job* raw = nullptr;
        curl_easy_getinfo(h, CURLINFO_PRIVATE, &raw);
        curl_multi_remove_handle(impl_->multi, h);
        curl_easy_cleanup(h);
        delete raw;
    }
    curl_multi_cleanup(impl_->multi);
    curl_slist_free_all(impl_->headers);
}

bool Poster::Post(std::string url, std::string body) {
    auto job = std::make_unique<Job>();
    job->url = std::move(url);
    job->body = std::move(body);
    const size_t bytes = job->bytes();
    {
        std::lock_guard lk(impl_->mu);
        // By count and by bytes: ten thousand records of a few hundred kilobytes each
        // would otherwise be gigabytes behind a hanging table service.
        if (impl_->queue.size() + impl_->inFlight >=
                impl_->limits.maxQueued + impl_->limits.maxInFlight ||
            bytes > impl_->limits.maxBytes - std::min(impl_->limits.maxBytes, impl_->heldBytes)) {
            ++impl_->droppedUnreported;
            impl_->droppedTotal.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        impl_->heldBytes += bytes;
        impl_->queue.push_back(std::move(job));
    }
    curl_multi_wakeup(impl_->multi);
    return true;
}

uint64_t Poster::Dropped() const {
    return impl_->droppedTotal.load(std::memory_order_relaxed);
}

size_t Poster::HeldBytes() const {
    std::lock_guard lk(impl_->mu);
    return impl_->heldBytes;
}

void Poster::WaitIdle() {
    std::unique_lock lk(impl_->mu);
    impl_->idleCv.wait(lk, [this] { return impl_->queue.empty() && impl_->inFlight == 0; });
}

Poster& DefaultPoster() {
    // Never destroyed: the process ends with _exit while posts may still be running.
    static Poster* poster = new Poster();
    return *poster;
}

}  // namespace pellux::statistics::baas
