// The batch cycle of the event loop, its eventfd queue and its deadline lists.
#include "loop/event_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

#include "utils/logger.hpp"

namespace pellux::loop {

namespace {
// Deferred work the loop holds room for from the start.
constexpr size_t kDeferredReserve = 64;
}  // namespace

EventLoop::EventLoop() : EventLoop(std::make_unique<EpollPoller>()) {}

EventLoop::EventLoop(std::unique_ptr<Poller> poller)
    : poller_(std::move(poller)), now_(Clock::now()) {
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    if (auto st = poller_->Add(wakeFd_, &waker_, EPOLLIN | EPOLLET); !st) {
        ::close(wakeFd_);
        throw std::system_error(EINVAL, std::generic_category(), st.error().text);
    }
    deferred_.reserve(kDeferredReserve);
}

EventLoop::~EventLoop() {
    finishBatch();
    // The lists disarm what they still hold as they go.
    lists_.clear();
    (void)poller_->Remove(wakeFd_);
    ::close(wakeFd_);
}

Status EventLoop::Add(int fd, Handler& h, uint32_t events) {
    if (auto st = poller_->Add(fd, &h, events); !st)
        return Wrap("event_loop.(*EventLoop)Add.e1: ", std::move(st.error()));
    return {};
}

Status EventLoop::Remove(int fd) {
    if (auto st = poller_->Remove(fd); !st)
        return Wrap("event_loop.(*EventLoop)Remove.e1: ", std::move(st.error()));
    return {};
}

void EventLoop::Close(Handler& h, int fd) {
    if (h.closing_) return;
    h.closing_ = true;
    h.closeFd_ = fd;
    h.nextClose_ = nullptr;
    if (closeTail_) {
        closeTail_->nextClose_ = &h;
    } else {
        closeHead_ = &h;
    }
    closeTail_ = &h;
}

void EventLoop::Defer(std::function<void()> fn) {
    deferred_.push_back(std::move(fn));
}

void EventLoop::Post(std::function<void()> fn) {
    bool needWake;
    {
        std::lock_guard lock(postMu_);
        posted_.push_back(std::move(fn));
        needWake = !wakePending_;
        wakePending_ = true;
    }
    if (needWake) wake();
}

void EventLoop::Stop() {
    stop_.store(true, std::memory_order_release);
    wake();
}

void EventLoop::wake() {
    const uint64_t one = 1;
    // EAGAIN means the counter is already non-zero: the loop wakes anyway.
    ssize_t n;
    do {
        n = ::write(wakeFd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void EventLoop::Waker::OnEvents(uint32_t) {
    // Reset the counter before taking the queue: a Post after this point either lands in
    // the queue taken below or writes the counter again and wakes the next wait.
    uint64_t count;
    ssize_t n;
    do {
        n = ::read(loop_.wakeFd_, &count, sizeof count);
    } while (n < 0 && errno == EINTR);
    loop_.runPosted();
}

void EventLoop::runPosted() {
    {
        std::lock_guard lock(postMu_);
        running_.swap(posted_);
        wakePending_ = false;
    }
    for (auto& fn : running_) fn();
    running_.clear();
}

void EventLoop::Run() {
    while (!stop_.load(std::memory_order_acquire)) {
        RunOnce(-1);
        if (failed_) break;
    }
    stop_.store(false, std::memory_order_relaxed);
}

bool EventLoop::RunOnce(int maxWaitMs) {
    const int timeout = WaitTimeoutMs(maxWaitMs);
    auto ready = poller_->Wait(events_, timeout);
    now_ = Clock::now();
    bool worked = false;
    if (!ready) {
        if (!failed_) utils::Log("event_loop.(*EventLoop)RunOnce.e1: " + ready.error().text);
        failed_ = true;
    } else {
        for (size_t i = 0; i < *ready; ++i) {
            Handler* h = static_cast<Handler*>(events_[i].tag);
            // Closed earlier in this batch: it is still alive (Release comes at the end),
            // but its events are no longer wanted.
            if (h->closing_) continue;
            h->OnEvents(events_[i].events);
            worked = true;
        }
    }
    worked |= sweepDeadlines();
    worked |= finishBatch();
    if (lists_.size() > kIdleListsKept) dropIdleLists();
    return worked;
}

bool EventLoop::sweepDeadlines() {
    for (auto& l : lists_) l->advance(now_);
    // Across lists in expiry order: the list whose head is earliest fires first. Callbacks
    // may add lists (index loop) and arm deadlines, which all fall after now_.
    bool fired = false;
    for (;;) {
        DeadlineList* first = nullptr;
        for (size_t i = 0; i < lists_.size(); ++i) {
            DeadlineList* l = lists_[i].get();
            if (l->head_ && l->head_->at_ <= now_ && (!first || l->head_->at_ < first->head_->at_))
                first = l;
        }
        if (!first) return fired;
        first->fireHead();
        fired = true;
    }
}

bool EventLoop::finishBatch() {
    bool worked = false;
    // Deferred work may close handlers, and a Release may defer work or close others.
    while (!deferred_.empty() || closeHead_) {
        worked = true;
        // By index: the functions may defer more, which may move the vector's storage.
        for (size_t i = 0; i < deferred_.size(); ++i) {
            auto fn = std::move(deferred_[i]);
            fn();
        }
        deferred_.clear();
        while (closeHead_) {
            Handler* h = closeHead_;
            closeHead_ = h->nextClose_;
            if (!closeHead_) closeTail_ = nullptr;
            const int fd = h->closeFd_;
            h->closing_ = false;
            h->closeFd_ = -1;
            h->nextClose_ = nullptr;
            if (fd >= 0) {
                // Explicitly out of the interest list: a duplicate of fd elsewhere (a
                // listening socket kept for a hand-over) would keep it there after close.
                (void)poller_->Remove(fd);
                ::close(fd);
            }
            h->Release();
        }
    }
    return worked;
}

DeadlineList& EventLoop::Deadlines(Clock::duration d) {
    if (d < Clock::duration(1)) d = Clock::duration(1);
    ++lookups_;
    for (auto& l : lists_) {
        if (l->d_ == d) {
            l->lastUse_ = lookups_;
            return *l;
        }
    }
    auto& l = lists_.emplace_back(std::make_unique<DeadlineList>(d));
    l->lastUse_ = lookups_;
    return *l;
}

void EventLoop::dropIdleLists() {
    // Keep every list that holds a deadline, and of the empty ones the most recently looked
    // up. Counting first keeps a loop with many busy lists from allocating every batch.
    size_t empty = 0;
    for (auto& l : lists_) empty += l->Empty();
    if (empty <= kIdleListsKept) return;
    std::vector<DeadlineList*> idle;
    for (auto& l : lists_)
        if (l->Empty()) idle.push_back(l.get());
    std::sort(idle.begin(), idle.end(), [](const DeadlineList* a, const DeadlineList* b) {
        return a->lastUse_ > b->lastUse_;
    });
    const unsigned long long keepFrom = idle[kIdleListsKept - 1]->lastUse_;
    std::erase_if(lists_, [&](const std::unique_ptr<DeadlineList>& l) {
        return l->Empty() && l->lastUse_ < keepFrom;
    });
}

int EventLoop::WaitTimeoutMs(int maxWaitMs) const {
    bool any = false;
    Clock::time_point earliest;
    for (const auto& l : lists_) {
        if (l->Empty()) continue;
        if (!any || l->NextExpiry() < earliest) earliest = l->NextExpiry();
        any = true;
    }
    if (!any) return maxWaitMs;
    int ms = 0;
    if (earliest > now_) {
        // Rounded up: a wait that ends before the deadline would only wake to wait again.
        const auto left = earliest - now_;
        const auto whole = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        ms = whole > INT_MAX ? INT_MAX : static_cast<int>(whole);
    }
    return maxWaitMs >= 0 && maxWaitMs < ms ? maxWaitMs : ms;
}

}  // namespace pellux::loop
