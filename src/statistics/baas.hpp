// The slow-query log: the record of one slow request and its delivery to the slow-query
// table of the table service, or to a local JSON-lines file. Delivery happens on a
// background poster, never on the caller's thread; failures are logged and never reach
// the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/configer.hpp"

namespace pellux::statistics::baas {

// The most bytes a record's request payload carries (the bound of Message::ToJSON).
inline constexpr size_t kMaxReqPayload = 64 * 1024;

// One slow request. The JSON members follow the field order.
struct SlowLog {
    std::string PelluxVer;   // "pelluxVer": the version banner
    std::string AppID;       // "appId": the settings record's "_id"
    std::string AppName;     // "appName"
    std::string Hostname;    // "hostname": empty when unknown
    int64_t QueryTime = 0;   // "queryTime": whole milliseconds, a JSON number
    std::string ReqPayload;  // "reqPayload": the request's JSON text, carried as a string
};

// payload itself when it is at most max bytes long; otherwise its longest beginning that
// ends between two UTF-8 characters and leaves room for the marker
// "...[cut: N bytes not shown]", followed by that marker (N: the bytes left out). The
// result is at most max bytes long (max below 64 counts as 64).
std::string CutPayload(std::string payload, size_t max = kMaxReqPayload);

// The record as one JSON object:
// {"pelluxVer":…,"appId":…,"appName":…,"hostname":…,"queryTime":N,"reqPayload":…}
// with strings escaped as json::AppendString does (<, >, & as \u003c, \u003e, \u0026).
std::string EncodeRecord(const SlowLog& log);

// The request body of a delivery to the table service: {"body":<EncodeRecord>}.
std::string EncodeBody(const SlowLog& log);

// One line of the slow-query file: EncodeRecord and a newline.
std::string EncodeLine(const SlowLog& log);

// Encodes the record (its payload cut by CutPayload first). When conf->SlowLogFile() names
// a file, hands the line (EncodeLine) to the process-wide poster to be appended there;
// otherwise takes the URL from conf->GetAPI("slow_log") and hands the POST to the poster.
// Returns at once. Logs, and otherwise drops the record:
//   "request.(*SlowLog)Save.e1: " + encoder failure,
//   "request.(*SlowLog)Save.e2: " + GetAPI failure (or a null conf),
//   later, from the poster: "request.(*SlowLog)Save.e3: " + libcurl's message when the
//   exchange fails before a response arrives, "request.(*SlowLog)Save.e4: " + libcurl's
//   message when reading the response fails. The response's status is not examined.
//   For a file, from the poster: see Poster::Append.
void Save(SlowLog log, std::shared_ptr<const config::UserConf> conf);

// Runs JSON POSTs on one background thread with libcurl's multi interface. Each post has a
// connect time-out and a total time-out and verifies TLS. At most maxInFlight posts run at
// once, at most maxInFlight + maxQueued are held in all, and the URLs and bodies of the
// posts held (queued or running) take at most maxBytes; a post beyond either bound is
// dropped and counted, and at most one line per 10 s reports the drops:
// "request.(*SlowLog)Save: dropped N slow-query records (queue full)".
class Poster {
  public:
    struct Limits {
        size_t maxInFlight = 256;
        size_t maxQueued = 10000;
        long connectTimeoutMs = 5000;
        long totalTimeoutMs = 10000;
        size_t maxBytes = 64u << 20;
    };

    explicit Poster(Limits limits);
    Poster() : Poster(Limits{}) {}
    // Stops the thread; posts still queued or running are abandoned.
    ~Poster();
    Poster(const Poster&) = delete;
    Poster& operator=(const Poster&) = delete;

    // Queues a POST of body (Content-Type: application/json) to url. False when dropped.
    bool Post(std::string url, std::string body);
    // Queues line to be appended to the file at path (created 0600), with the same bounds
    // as Post (a line counts as a post). The poster writes each line with one write(2) to
    // the file opened for appending, so lines of processes sharing the file stay whole;
    // the file is opened again for each round of lines, so a file moved away is created
    // anew. When lines cannot be written they are dropped, with one line when that starts:
    // "request.(*SlowLog)Save.e5: slow-query file <path>: <reason>; records are dropped
    // until it can be written", and one when it works again: "request.(*SlowLog)Save:
    // slow-query file <path> written again, N records were dropped". False when dropped
    // at once (queue full).
    bool Append(std::string path, std::string line);
    // Posts dropped since construction.
    uint64_t Dropped() const;
    // Bytes of URL and body of the posts held now.
    size_t HeldBytes() const;
    // Blocks until nothing is queued or running (for tests and orderly stops).
    void WaitIdle();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// The poster Save uses; created on first use and never destroyed.
Poster& DefaultPoster();

}  // namespace pellux::statistics::baas
