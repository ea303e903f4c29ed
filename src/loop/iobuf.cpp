// IoBuf's storage management and the per-thread free list behind it.
#include "loop/iobuf.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace pellux::loop {

namespace {

// Released storage of this thread, most recent last (the warmest in cache is reused first).
struct FreeList {
    struct Block {
        uint8_t* p;
        size_t cap;
    };
    std::array<Block, IoBuf::kFreeListMax> blocks{};
    size_t n = 0;

    ~FreeList() {
        for (size_t i = 0; i < n; ++i) std::free(blocks[i].p);
    }
};

thread_local FreeList tFree;

uint8_t* Allocate(size_t n) {
    auto* p = static_cast<uint8_t*>(std::malloc(n));
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

IoBuf::IoBuf(IoBuf&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)),
      cap_(std::exchange(o.cap_, 0)),
      head_(std::exchange(o.head_, 0)),
      tail_(std::exchange(o.tail_, 0)) {}

IoBuf& IoBuf::operator=(IoBuf&& o) noexcept {
    if (this != &o) {
        Release();
        p_ = std::exchange(o.p_, nullptr);
        cap_ = std::exchange(o.cap_, 0);
        head_ = std::exchange(o.head_, 0);
        tail_ = std::exchange(o.tail_, 0);
    }
    return *this;
}

size_t IoBuf::FreeListSize() {
    return tFree.n;
}

void IoBuf::acquire(size_t min) {
    min = std::max(min, kInitialSize);
    // No kept block is larger than kKeepMax: do not spend one on a request beyond that.
    if (tFree.n > 0 && min <= kKeepMax) {
        auto b = tFree.blocks[--tFree.n];
        if (b.cap >= min) {
            p_ = b.p;
            cap_ = b.cap;
            return;
        }
        std::free(b.p);
    }
    p_ = Allocate(min);
    cap_ = min;
}

void IoBuf::compact() {
    if (head_ == 0) return;
    std::memmove(p_, p_ + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
}

void IoBuf::grow(size_t cap) {
    compact();
    auto* p = static_cast<uint8_t*>(std::realloc(p_, cap));
    if (!p) throw std::bad_alloc();
    p_ = p;
    cap_ = cap;
}

std::span<uint8_t> IoBuf::PrepareRead(size_t want) {
    if (!p_) acquire(kInitialSize);
    const size_t need = want > Size() ? want - Size() : 0;
    // The consumed front first: otherwise the end of the storage would be read in a piece
    // too small for the rest of the message, at the cost of one more read.
    if (cap_ - tail_ < need && head_ > 0) compact();
    // Full of content that is still short of want: double, up to want.
    if (tail_ == cap_ && need > 0) grow(std::min(want, std::max(cap_ * 2, kInitialSize)));
    return TailRoom();
}

void IoBuf::Reserve(size_t total) {
    if (!p_) {
        acquire(total);
        return;
    }
    if (cap_ - head_ >= total) return;
    if (cap_ >= total) {
        compact();
        return;
    }
    grow(total);
}

void IoBuf::Append(std::span<const uint8_t> bytes) {
    Reserve(Size() + bytes.size());
    if (!bytes.empty()) std::memcpy(p_ + tail_, bytes.data(), bytes.size());
    tail_ += bytes.size();
}

void IoBuf::Release() {
    if (!p_) return;
    if (cap_ <= kKeepMax && tFree.n < kFreeListMax) {
        tFree.blocks[tFree.n++] = {p_, cap_};
    } else {
        std::free(p_);
    }
    p_ = nullptr;
    cap_ = head_ = tail_ = 0;
}

}  // namespace pellux::loop
