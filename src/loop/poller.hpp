// The readiness source under an event loop: register a descriptor once, take it out, wait
// for the next batch of ready descriptors. EpollPoller is the one implementation; the
// interface is the place where another kernel interface (io_uring) would come in.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "utils/error.hpp"

namespace pellux::loop {

// One ready descriptor: the tag it was registered with and its EPOLL* bits.
struct PollEvent {
    uint32_t events = 0;
    void* tag = nullptr;
};

class Poller {
  public:
    virtual ~Poller() = default;
    // Registers fd with the EPOLL* interest bits; ready events carry tag.
    [[nodiscard]] virtual Status Add(int fd, void* tag, uint32_t events) = 0;
    // Takes fd out; no event for it is reported by a later Wait.
    [[nodiscard]] virtual Status Remove(int fd) = 0;
    // Waits up to timeoutMs (-1: without limit, 0: not at all) and fills the front of out
    // with ready events; the count. A wait cut short by a signal reports 0 events.
    [[nodiscard]] virtual Result<size_t> Wait(std::span<PollEvent> out, int timeoutMs) = 0;
};

class EpollPoller final : public Poller {
  public:
    // The most events one Wait reports.
    static constexpr size_t kMaxBatch = 256;

    // Creates the epoll instance; throws std::system_error when the kernel refuses.
    EpollPoller();
    ~EpollPoller() override;
    EpollPoller(const EpollPoller&) = delete;
    EpollPoller& operator=(const EpollPoller&) = delete;

    [[nodiscard]] Status Add(int fd, void* tag, uint32_t events) override;
    [[nodiscard]] Status Remove(int fd) override;
    [[nodiscard]] Result<size_t> Wait(std::span<PollEvent> out, int timeoutMs) override;

  private:
    int epfd_ = -1;
    std::array<epoll_event, kMaxBatch> ready_{};
};

}  // namespace pellux::loop
