// epoll behind the Poller interface.
#include "loop/poller.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace pellux::loop {

namespace {
std::string ErrnoText(int err) {
    return std::string(std::strerror(err));
}
}  // namespace

EpollPoller::EpollPoller() : epfd_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epfd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

EpollPoller::~EpollPoller() {
    ::close(epfd_);
}

// The kernel hands tag back unchanged with each event of fd, and the loop casts it to a Handler,
// so it must outlive the registration.
Status EpollPoller::Add(int fd, void* tag, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = tag;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0)
        return Fail("poller.(*EpollPoller)Add.e1: " + ErrnoText(errno));
    return {};
}

Status EpollPoller::Remove(int fd) {
    if (::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr) != 0)
        return Fail("poller.(*EpollPoller)Remove.e1: " + ErrnoText(errno));
    return {};
}

Result<size_t> EpollPoller::Wait(std::span<PollEvent> out, int timeoutMs) {
    const int max = static_cast<int>(std::min(out.size(), kMaxBatch));
    // epoll_wait rejects a maximum of zero with EINVAL, so an empty out returns at once, without
    // waiting for timeoutMs.
    if (max == 0) return size_t{0};
    const int n = ::epoll_wait(epfd_, ready_.data(), max, timeoutMs);
    if (n < 0) {
        // A signal that interrupts the wait counts as an empty batch: an error here would set the
        // loop's failed_ and make Run return. The wait is not resumed, so the caller works out a
        // new time-out.
        if (errno == EINTR) return size_t{0};
        return Fail("poller.(*EpollPoller)Wait.e1: " + ErrnoText(errno));
    }
    for (int i = 0; i < n; ++i) out[i] = PollEvent{ready_[i].events, ready_[i].data.ptr};
    return static_cast<size_t>(n);
}

}  // namespace pellux::loop
