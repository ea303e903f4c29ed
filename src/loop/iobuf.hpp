// The byte buffer of the request path: storage from malloc (never zero-filled), filled at
// its tail and consumed from its head, grown as bytes arrive towards the size of the
// message being read, and handed back to a small per-thread free list when released, so
// that an idle connection holds no storage and a busy one does not go to malloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pellux::loop {

class IoBuf {
  public:
    // Storage a buffer starts with.
    static constexpr size_t kInitialSize = 16 * 1024;
    // Storage larger than this is freed on Release instead of kept for reuse.
    static constexpr size_t kKeepMax = 64 * 1024;
    // The most storage blocks one thread keeps for reuse.
    static constexpr size_t kFreeListMax = 16;

    IoBuf() = default;
    ~IoBuf() { Release(); }
    IoBuf(IoBuf&& o) noexcept;
    IoBuf& operator=(IoBuf&& o) noexcept;
    IoBuf(const IoBuf&) = delete;
    IoBuf& operator=(const IoBuf&) = delete;

    // The content: bytes committed and not yet consumed.
    const uint8_t* Data() const { return p_ + head_; }
    uint8_t* Data() { return p_ + head_; }
    size_t Size() const { return tail_ - head_; }
    bool Empty() const { return tail_ == head_; }
    std::span<const uint8_t> Bytes() const { return {Data(), Size()}; }

    size_t Capacity() const { return cap_; }
    bool HasStorage() const { return p_ != nullptr; }

    // Writable room after the content (empty without storage).
    std::span<uint8_t> TailRoom() { return {p_ + tail_, cap_ - tail_}; }
    // Adds n bytes written into TailRoom() to the content.
    void Commit(size_t n) { tail_ += n; }
    // Drops n (at most Size()) bytes from the front of the content; when nothing is left the
    // next bytes go
    // to the start of the storage again. The storage is kept (see Release).
    void Consume(size_t n) {
        head_ += n;
        if (head_ == tail_) head_ = tail_ = 0;
    }

    // Room for a read that is to bring the content to `want` bytes: at least one byte when
    // want > Size(). Moves the content to the front when the room left cannot hold the
    // rest; grows the storage only when it is full, towards `want` but never more than
    // double, so that what a peer announces is not allocated before it arrives.
    std::span<uint8_t> PrepareRead(size_t want);
    // Makes room for `total` bytes of content at once (for bytes in hand, such as a reply
    // being built): moves the content to the front or grows the storage to exactly fit.
    void Reserve(size_t total);
    // Copies bytes to the tail, growing as needed.
    void Append(std::span<const uint8_t> bytes);

    // Drops any content and gives the storage back: to this thread's free list when it is
    // at most kKeepMax bytes and the list has room, to the allocator otherwise.
    void Release();

    // Storage blocks this thread's free list holds now.
    static size_t FreeListSize();

  private:
    void acquire(size_t min);
    void compact();
    void grow(size_t cap);

    uint8_t* p_ = nullptr;
    size_t cap_ = 0;
    size_t head_ = 0;
    size_t tail_ = 0;
};

}  // namespace pellux::loop
