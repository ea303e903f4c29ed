// Slow-query records: the body encoding, Save, and the libcurl multi poster behind it.
#include "statistics/baas.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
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

namespace {

void appendRecord(std::string& out, const SlowLog& log) {
    out.append("{\"pelluxVer\":");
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
    out.push_back('}');
}

size_t recordReserve(const SlowLog& log) {
    return log.ReqPayload.size() + log.PelluxVer.size() + log.AppID.size() + log.AppName.size() +
           log.Hostname.size() + 128;
}

}  // namespace

std::string EncodeRecord(const SlowLog& log) {
    std::string out;
    out.reserve(recordReserve(log));
    appendRecord(out, log);
    return out;
}

std::string EncodeBody(const SlowLog& log) {
    std::string out;
    out.reserve(recordReserve(log) + 10);
    out.append("{\"body\":");
    appendRecord(out, log);
    out.push_back('}');
    return out;
}

std::string EncodeLine(const SlowLog& log) {
    std::string out;
    out.reserve(recordReserve(log) + 1);
    appendRecord(out, log);
    out.push_back('\n');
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
        if (!conf) {
            utils::Log("request.(*SlowLog)Save.e2: no deployment settings");
            return;
        }
        std::string file = conf->SlowLogFile();
        std::string body;
        try {
            body = file.empty() ? EncodeBody(log) : EncodeLine(log);
        } catch (const std::exception& e) {
            utils::Log(std::string("request.(*SlowLog)Save.e1: ") + e.what());
            return;
        }
        if (!file.empty()) {
            DefaultPoster().Append(std::move(file), std::move(body));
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
    std::string file;  // non-empty: append body to this file instead of posting it
    char errbuf[CURL_ERROR_SIZE] = {};

    size_t bytes() const { return url.size() + body.size() + file.size(); }
};

// Writes all of data to fd; false with errno set when a write fails.
bool writeAll(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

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
    // The slow-query file that last failed to take lines, and the lines dropped since;
    // poster thread only.
    std::string failingFile;
    uint64_t failedLines = 0;
    std::thread thread;

    // Poster thread only: appends the lines of file jobs, in their order, each to its file.
    // A file is opened once for each run of lines bound for it. Returns the bytes freed.
    size_t writeFiles(std::vector<std::unique_ptr<Job>>& jobs) {
        size_t freed = 0;
        size_t i = 0;
        while (i < jobs.size()) {
            const std::string& path = jobs[i]->file;
            size_t end = i;
            while (end < jobs.size() && jobs[end]->file == path) ++end;
            int fd =
                ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
            int err = fd < 0 ? errno : 0;
            size_t written = 0;
            if (fd >= 0) {
                for (size_t k = i; k < end && err == 0; ++k) {
                    if (writeAll(fd, jobs[k]->body))
                        ++written;
                    else
                        err = errno;
                }
                ::close(fd);
            }
            fileOutcome(path, written, (end - i) - written, err);
            for (size_t k = i; k < end; ++k) freed += jobs[k]->bytes();
            i = end;
        }
        jobs.clear();
        return freed;
    }

    // Poster thread only: one line when a file starts failing, one when it works again.
    void fileOutcome(const std::string& path, size_t written, size_t dropped, int err) {
        if (dropped != 0) {
            if (path != failingFile) {
                utils::Log("request.(*SlowLog)Save.e5: slow-query file " + utils::Quote(path) +
                           ": " + std::strerror(err) +
                           "; records are dropped until it can be written");
                failingFile = path;
                failedLines = 0;
            }
            failedLines += dropped;
        } else if (written != 0 && path == failingFile) {
            utils::Logf(
                "request.(*SlowLog)Save: slow-query file %s written again, %llu "
                "records were dropped",
                utils::Quote(path).c_str(), static_cast<unsigned long long>(failedLines));
            failingFile.clear();
            failedLines = 0;
        }
    }

    // Queues a job within the bounds; false when it is dropped.
    bool admit(std::unique_ptr<Job> job);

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
        std::vector<std::unique_ptr<Job>> lines;
        for (auto& job : taken) {
            if (!job->file.empty()) {
                lines.push_back(std::move(job));
                ++done;
                continue;
            }
            if (!start(job)) {
                utils::Log("request.(*SlowLog)Save.e3: cannot start an HTTP transfer");
                ++done;
                freed += job->bytes();
            }
        }
        freed += writeFiles(lines);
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
    return impl_->admit(std::move(job));
}

bool Poster::Append(std::string path, std::string line) {
    auto job = std::make_unique<Job>();
    job->file = std::move(path);
    job->body = std::move(line);
    return impl_->admit(std::move(job));
}

bool Poster::Impl::admit(std::unique_ptr<Job> job) {
    const size_t bytes = job->bytes();
    {
        std::lock_guard lk(mu);
        // By count and by bytes: ten thousand records of a few hundred kilobytes each
        // would otherwise be gigabytes behind a hanging table service.
        if (queue.size() + inFlight >= limits.maxQueued + limits.maxInFlight ||
            bytes > limits.maxBytes - std::min(limits.maxBytes, heldBytes)) {
            ++droppedUnreported;
            droppedTotal.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        heldBytes += bytes;
        queue.push_back(std::move(job));
    }
    curl_multi_wakeup(multi);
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
