// A double-ended queue of tag values, oldest entry at the front.
//
// The decoder appends one entry per tag per message on the client library's
// receive thread, which all sessions share. A node-based deque allocates a
// block every few entries and a thread arena grows its heap page by page, so
// a busy tag paid for an allocation and often a system call every ~20
// messages. One contiguous ring that doubles when full allocates O(log n)
// times per burst, drops the oldest entry of a bounded queue in O(1) and
// hands its contents out in at most two copies. Not thread-safe: the tag's
// mutex guards each ring.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

#include "IDDriver.h"

class TagRing
{
public:
    using value_type = ExternTagData;
    static_assert(std::is_trivially_copyable<ExternTagData>::value, "entries are moved with memcpy");

    class const_iterator
    {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = ExternTagData;
        using difference_type = std::ptrdiff_t;
        using pointer = const ExternTagData*;
        using reference = const ExternTagData&;

        const_iterator(const TagRing* ring, size_t pos)
            : ring_(ring)
            , pos_(pos)
        {
        }
        reference operator*() const { return (*ring_)[pos_]; }
        pointer operator->() const { return &(*ring_)[pos_]; }
        reference operator[](difference_type n) const { return (*ring_)[pos_ + static_cast<size_t>(n)]; }
        const_iterator& operator++()
        {
            ++pos_;
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator old = *this;
            ++pos_;
            return old;
        }
        const_iterator& operator--()
        {
            --pos_;
            return *this;
        }
        const_iterator operator--(int)
        {
            const_iterator old = *this;
            --pos_;
            return old;
        }
        const_iterator& operator+=(difference_type n)
        {
            pos_ += static_cast<size_t>(n);
            return *this;
        }
        const_iterator& operator-=(difference_type n)
        {
            pos_ -= static_cast<size_t>(n);
            return *this;
        }
        const_iterator operator+(difference_type n) const { return { ring_, pos_ + static_cast<size_t>(n) }; }
        const_iterator operator-(difference_type n) const { return { ring_, pos_ - static_cast<size_t>(n) }; }
        difference_type operator-(const const_iterator& o) const
        {
            return static_cast<difference_type>(pos_) - static_cast<difference_type>(o.pos_);
        }
        bool operator==(const const_iterator& o) const { return pos_ == o.pos_; }
        bool operator!=(const const_iterator& o) const { return pos_ != o.pos_; }
        bool operator<(const const_iterator& o) const { return pos_ < o.pos_; }

    private:
        const TagRing* ring_;
        size_t pos_;
    };

    TagRing() = default;
    TagRing(const TagRing& other) { *this = other; }
    TagRing& operator=(const TagRing& other);
    TagRing(TagRing&& other) noexcept { swap(other); }
    TagRing& operator=(TagRing&& other) noexcept
    {
        TagRing(std::move(other)).swap(*this);
        return *this;
    }

    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }

    const ExternTagData& operator[](size_t i) const { return slots_[(head_ + i) & (capacity_ - 1)]; }
    const ExternTagData& front() const { return slots_[head_]; }
    const ExternTagData& back() const { return (*this)[size_ - 1]; }
    const_iterator begin() const { return { this, 0 }; }
    const_iterator end() const { return { this, size_ }; }

    void push_back(const ExternTagData& entry)
    {
        if (size_ == capacity_)
            grow();
        slots_[(head_ + size_) & (capacity_ - 1)] = entry;
        ++size_;
        tailHint_.store(&slots_[(head_ + size_) & (capacity_ - 1)], std::memory_order_relaxed);
    }

    // Where the next push_back is likely to write, for a prefetch ahead of
    // taking the tag's mutex. Any thread, no lock: it may be stale or point
    // into freed storage, which only makes the prefetch useless (a prefetch
    // never faults); it is never dereferenced.
    const void* tailHint() const { return tailHint_.load(std::memory_order_relaxed); }

    void pop_front()
    {
        head_ = (head_ + 1) & (capacity_ - 1);
        --size_;
    }

    // Keeps the storage: a queue that filled once is likely to fill again.
    void clear() { head_ = size_ = 0; }

    // Makes room for at least `entries` without growing again (a power of
    // two), keeping the entries.
    void reserve(size_t entries);

    void swap(TagRing& other) noexcept
    {
        slots_.swap(other.slots_);
        std::swap(capacity_, other.capacity_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
        const void* hint = tailHint_.load(std::memory_order_relaxed);
        tailHint_.store(other.tailHint_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        other.tailHint_.store(hint, std::memory_order_relaxed);
    }

    // Copies the entries, oldest first, to `out` (room for size() entries).
    void copyTo(ExternTagData* out) const;

private:
    static constexpr size_t kFirstCapacity = 16;

    void grow() { reserve(capacity_ ? capacity_ * 2 : kFirstCapacity); }

    std::unique_ptr<ExternTagData[]> slots_;
    size_t capacity_ = 0; // 0 or a power of two
    size_t head_ = 0; // slot of the oldest entry
    size_t size_ = 0;
    std::atomic<const void*> tailHint_ { nullptr }; // written under the tag's mutex, read by tailHint()
};

inline void TagRing::copyTo(ExternTagData* out) const
{
    if (size_ == 0)
        return;
    const size_t first = capacity_ - head_ < size_ ? capacity_ - head_ : size_;
    std::memcpy(out, &slots_[head_], first * sizeof(ExternTagData));
    std::memcpy(out + first, &slots_[0], (size_ - first) * sizeof(ExternTagData));
}

inline void TagRing::reserve(size_t entries)
{
    if (entries <= capacity_)
        return;
    size_t capacity = capacity_ ? capacity_ : kFirstCapacity;
    while (capacity < entries)
        capacity *= 2;
    std::unique_ptr<ExternTagData[]> slots(new ExternTagData[capacity]);
    copyTo(slots.get());
    slots_.swap(slots);
    capacity_ = capacity;
    head_ = 0;
    tailHint_.store(&slots_[size_ & (capacity_ - 1)], std::memory_order_relaxed);
}

inline TagRing& TagRing::operator=(const TagRing& other)
{
    if (this == &other)
        return *this;
    clear();
    reserve(other.size_);
    other.copyTo(slots_.get());
    size_ = other.size_;
    return *this;
}
