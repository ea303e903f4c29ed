// Deadlines without a timer each: an intrusive node embedded in whatever can time out, kept
// in a list of deadlines that all share one duration, so that arming one is an append and
// disarming it an unlink, and the list's head is always the next to expire.
#pragma once

#include <chrono>
#include <cstddef>

namespace pellux::loop {

using Clock = std::chrono::steady_clock;

class DeadlineList;
class EventLoop;

// A point in time at which something gives up waiting. Embed one per kind of wait in a
// session or member connection; destroying it disarms it.
class Deadline {
  public:
    Deadline() = default;
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    virtual ~Deadline() { Disarm(); }

    // Called when the deadline passes, at most once per Arm, with the deadline already
    // disarmed (so it may arm itself again).
    virtual void OnDeadline() = 0;

    bool Armed() const { return list_ != nullptr; }
    // When it expires; meaningful while armed.
    Clock::time_point At() const { return at_; }
    // Takes it out of whichever list holds it; nothing when not armed.
    void Disarm();

  private:
    friend class DeadlineList;
    friend class EventLoop;

    Deadline* prev_ = nullptr;
    Deadline* next_ = nullptr;
    DeadlineList* list_ = nullptr;
    Clock::time_point at_{};
};

// The armed deadlines of one duration, in expiry order (which is the order they were
// armed in).
class DeadlineList {
  public:
    // A duration below one nanosecond counts as one: a deadline armed while a list is being
    // swept then always falls after the sweep.
    explicit DeadlineList(Clock::duration d);
    // Disarms whatever is still armed here.
    ~DeadlineList();
    DeadlineList(const DeadlineList&) = delete;
    DeadlineList& operator=(const DeadlineList&) = delete;

    Clock::duration Duration() const { return d_; }
    bool Empty() const { return head_ == nullptr; }
    // Expiry of the first deadline; only when not Empty().
    Clock::time_point NextExpiry() const { return head_->at_; }

    // (Re)arms dl to expire at now + Duration(), at the tail of this list, taking it out of
    // any list it was in. Times only grow along a list: a `now` older than the last one
    // seen here (armed or swept) counts as that one.
    void Arm(Deadline& dl, Clock::time_point now);
    // Takes dl out of whichever list holds it; nothing when not armed.
    void Disarm(Deadline& dl) { dl.Disarm(); }

    // Fires, in order, every deadline here that expires at or before now; how many fired.
    // A deadline armed by one of the callbacks does not fire in the same call.
    size_t Expire(Clock::time_point now);

  private:
    friend class Deadline;
    friend class EventLoop;

    void unlink(Deadline& dl);
    // Raises the floor for later arms to now (see Arm).
    void advance(Clock::time_point now) {
        if (now > floor_) floor_ = now;
    }
    // Takes the head out and fires it.
    void fireHead();

    Clock::duration d_;
    Deadline* head_ = nullptr;
    Deadline* tail_ = nullptr;
    Clock::time_point floor_ = Clock::time_point::min();
    // Order of the latest lookup through EventLoop::Deadlines, for dropping idle lists.
    unsigned long long lastUse_ = 0;
};

inline void DeadlineList::unlink(Deadline& dl) {
    if (dl.prev_) {
        dl.prev_->next_ = dl.next_;
    } else {
        head_ = dl.next_;
    }
    if (dl.next_) {
        dl.next_->prev_ = dl.prev_;
    } else {
        tail_ = dl.prev_;
    }
    dl.prev_ = dl.next_ = nullptr;
    dl.list_ = nullptr;
}

inline void Deadline::Disarm() {
    if (list_) list_->unlink(*this);
}

inline void DeadlineList::Arm(Deadline& dl, Clock::time_point now) {
    if (dl.list_) dl.list_->unlink(dl);
    Clock::time_point at = (now > floor_ ? now : floor_) + d_;
    if (tail_ && tail_->at_ > at) at = tail_->at_;
    dl.at_ = at;
    dl.list_ = this;
    dl.prev_ = tail_;
    dl.next_ = nullptr;
    if (tail_) {
        tail_->next_ = &dl;
    } else {
        head_ = &dl;
    }
    tail_ = &dl;
}

inline void DeadlineList::fireHead() {
    Deadline& dl = *head_;
    unlink(dl);
    dl.OnDeadline();
}

}  // namespace pellux::loop
