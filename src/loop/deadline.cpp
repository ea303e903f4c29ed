// The out-of-line parts of the deadline lists.
#include "loop/deadline.hpp"

namespace pellux::loop {

DeadlineList::DeadlineList(Clock::duration d)
    : d_(d < Clock::duration(1) ? Clock::duration(1) : d) {}

DeadlineList::~DeadlineList() {
    while (head_) unlink(*head_);
}

size_t DeadlineList::Expire(Clock::time_point now) {
    // With the floor at now, whatever a callback arms here expires after now.
    advance(now);
    size_t fired = 0;
    while (head_ && head_->at_ <= now) {
        fireHead();
        ++fired;
    }
    return fired;
}

}  // namespace pellux::loop
