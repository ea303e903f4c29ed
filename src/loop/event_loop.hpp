// One event loop per I/O thread: sockets registered once, edge-triggered; their events
// dispatched to small state machines (Handlers); deadlines swept after each wait; closes
// deferred to the end of the batch; a thread-safe queue of cold work woken by an eventfd.
// Everything a loop owns is touched on its own thread only, except Post and Stop.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "loop/deadline.hpp"
#include "loop/poller.hpp"
#include "utils/error.hpp"

namespace pellux::loop {

class EventLoop;

// Something registered with a loop (a socket, the loop's own eventfd). Owned by whoever
// made it; the loop only borrows it between Add and Release.
class Handler {
  public:
    Handler() = default;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    virtual ~Handler() = default;

    // The EPOLL* bits (IN, OUT, RDHUP, ERR, HUP) of one readiness edge.
    virtual void OnEvents(uint32_t events) = 0;
    // Called at the end of the event batch in which EventLoop::Close named this handler,
    // after its descriptor was taken out of the loop and closed; the default deletes this.
    // When it returns the loop holds nothing of the handler, which may be added again.
    virtual void Release() { delete this; }

  private:
    friend class EventLoop;
    bool closing_ = false;
    int closeFd_ = -1;
    Handler* nextClose_ = nullptr;
};

class EventLoop {
  public:
    static constexpr uint32_t kDefaultEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

    // An epoll poller and an eventfd; throws std::system_error when either cannot be made.
    EventLoop();
    // The same over another poller (the seam for other kernel interfaces, and for tests).
    explicit EventLoop(std::unique_ptr<Poller> poller);
    // Carries out pending deferred work and closes; posted work not yet run is dropped.
    // Deadlines still armed are disarmed.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Registers fd once, edge-triggered by default; its events go to h.OnEvents.
    // Fails with "event_loop.(*EventLoop)Add.e1: " and the poller's text.
    [[nodiscard]] Status Add(int fd, Handler& h, uint32_t events = kDefaultEvents);

    // Takes fd out of the loop without closing it (a socket the loop only watches, such as
    // a listening socket shared by every loop). Events for it already in the current batch
    // are still delivered: the handler must ignore them.
    [[nodiscard]] Status Remove(int fd);
    // Deferred close: events for h later in the current batch are not delivered; at the end
    // of the batch fd is taken out of the poller and closed (fd < 0: nothing to close),
    // then h.Release() runs. A second call before then changes nothing. Called outside a
    // batch, the close is carried out at the end of the next one.
    void Close(Handler& h, int fd);

    // Thread-safe: runs fn on the loop thread inside a later batch. For cold work only (a
    // lock and an allocation per call): handing over a member connection or an accepted
    // socket, stopping, hand-over.
    void Post(std::function<void()> fn);

    // Loop thread only: runs fn at the end of the current batch, before its closes are
    // carried out. Does not allocate once warm when fn fits std::function's own storage (a
    // trivially copyable callable of up to two pointers: a lambda capturing this, say).
    void Defer(std::function<void()> fn);

    // Runs batches until Stop(); returns at once, and clears the request, when Stop() came
    // first. Also returns when the poller fails (the failure is logged).
    void Run();
    // Thread-safe: makes Run return after its current batch.
    void Stop();

    // One batch: a wait of at most maxWaitMs (-1: as long as no deadline needs a wake-up),
    // one clock read, dispatch of the ready events, the sweep of expired deadlines, deferred
    // work and closes. True when it did anything (an event, a deadline, deferred work, a
    // close); false when it did none of these (an empty wait, or a failed one).
    bool RunOnce(int maxWaitMs);

    // The clock as read once at the start of this batch (at construction before the first).
    Clock::time_point Now() const { return now_; }

    // The list for deadlines of duration d (d below 1 ns counts as 1 ns), made on first use.
    // The reference stays valid while a deadline is armed in the list and until the end of
    // the batch it was returned in: empty lists beyond the few most recently looked up are
    // dropped by the sweep, so a time-out changed at run time starts a new list (keeping
    // every list in expiry order) and the old one goes once it has drained.
    DeadlineList& Deadlines(Clock::duration d);

    // The time-out the next wait would use: the earliest deadline over all lists, measured
    // from Now() and rounded up to whole milliseconds (so a deadline less than 1 ms away
    // still waits 1 ms, not 0), capped by maxWaitMs when that is not negative.
    int WaitTimeoutMs(int maxWaitMs) const;

    // How many deadline lists the loop keeps now (for tests and the debug report).
    size_t DeadlineListCount() const { return lists_.size(); }

    // Empty lists kept beyond those holding deadlines.
    static constexpr size_t kIdleListsKept = 4;

  private:
    // The eventfd's handler: drains the counter and runs posted work.
    class Waker final : public Handler {
      public:
        explicit Waker(EventLoop& loop) : loop_(loop) {}
        void OnEvents(uint32_t events) override;
        void Release() override {}

      private:
        EventLoop& loop_;
    };

    void wake();
    void runPosted();
    bool sweepDeadlines();
    void dropIdleLists();
    bool finishBatch();

    std::unique_ptr<Poller> poller_;
    int wakeFd_ = -1;
    Waker waker_{*this};
    std::array<PollEvent, EpollPoller::kMaxBatch> events_{};
    Clock::time_point now_;
    std::atomic<bool> stop_{false};
    bool failed_ = false;

    std::vector<std::unique_ptr<DeadlineList>> lists_;
    unsigned long long lookups_ = 0;

    std::vector<std::function<void()>> deferred_;
    Handler* closeHead_ = nullptr;
    Handler* closeTail_ = nullptr;

    std::mutex postMu_;
    std::vector<std::function<void()>> posted_;   // guarded by postMu_
    bool wakePending_ = false;                    // guarded by postMu_
    std::vector<std::function<void()>> running_;  // loop thread only
};

}  // namespace pellux::loop
