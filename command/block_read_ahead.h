// Blocks of a page read on a thread of their own while the plug-in codes the
// block before.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "readers/image_source.h"

namespace command {

// The blocks of a page after its first, each decoded on a thread of its own
// while the plug-in codes the one before it: two buffers of a block, taken in
// turn, so that memory stays at two blocks whatever the page. Where the second
// buffer or the thread cannot be had, the blocks are read in turn on the
// calling thread, as they come. The source belongs to the reader thread from
// the start until the thread is joined (at the latest by the destructor).
class BlockReadAhead {
public:
    // `first` holds the page's first `firstRows` rows, read already.
    // With `alphaStride`, a block's alpha rows follow its rows in the buffer.
    BlockReadAhead(reader::ImageSource& source, std::vector<uint8_t>& first, uint32_t firstRows,
                   uint32_t stride, uint32_t blockRows, uint32_t alphaStride = 0)
        : source_(source),
          current_(&first),
          stride_(stride),
          alphaStride_(alphaStride),
          blockRows_(blockRows),
          left_(source.rows_left()),
          currentRows_(firstRows) {
        if (left_ > 0) start_reader(first.size());
    }
    BlockReadAhead(const BlockReadAhead&) = delete;
    BlockReadAhead& operator=(const BlockReadAhead&) = delete;
    ~BlockReadAhead() { stop_reader(); }

    // The block to send now: its rows (0 once the page is sent) and data.
    uint32_t rows() const { return currentRows_; }
    uint8_t* data() const { return current_->data(); }
    uint8_t* alpha_data() const {
        return current_->data() + static_cast<size_t>(blockRows_) * stride_;
    }

    // Moves on to the next block once the plug-in has taken this one; false
    // with `error` when it cannot be read.
    bool advance(std::string& error) {
        currentRows_ = std::min(left_, blockRows_);
        if (currentRows_ == 0) return true;
        left_ -= currentRows_;
        if (!reader_.joinable()) return read_here(*current_, currentRows_, error);
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return state_ == State::Read; });
        if (!readError_.empty()) {
            error = readError_;
            return false;
        }
        std::swap(current_, spare_);
        if (left_ > 0) {
            state_ = State::Asked;
            askedRows_ = std::min(left_, blockRows_);
            asked_.notify_one();
        } else {
            state_ = State::Idle;
        }
        return true;
    }

private:
    enum class State { Idle, Asked, Read, Stopped };

    bool read_here(std::vector<uint8_t>& block, uint32_t rows, std::string& error) {
        try {
            uint8_t* alpha = alphaStride_ != 0
                                 ? block.data() + static_cast<size_t>(blockRows_) * stride_
                                 : nullptr;
            return reader::read_block(source_, block.data(), rows, stride_, error, alpha,
                                      alphaStride_);
        } catch (const std::exception& failure) {
            error = std::string("cannot read the image: ") + failure.what();
            return false;
        }
    }

    void start_reader(size_t blockBytes) {
        try {
            spareBlock_.resize(blockBytes);
        } catch (const std::bad_alloc&) {
            return;  // read in turn, in the one buffer
        }
        spare_ = &spareBlock_;
        state_ = State::Asked;
        askedRows_ = std::min(left_, blockRows_);
        // Interruptions stay with the calling thread, which checks for them
        // between blocks; the reader inherits the blocked set.
        sigset_t interruptions, previous;
        sigemptyset(&interruptions);
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interruptions, signal);
        pthread_sigmask(SIG_BLOCK, &interruptions, &previous);
        try {
            reader_ = std::thread([this] { read_ahead(); });
        } catch (const std::system_error&) {
            state_ = State::Idle;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    void read_ahead() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            asked_.wait(lock,
                        [this] { return state_ == State::Asked || state_ == State::Stopped; });
            if (state_ == State::Stopped) return;
            const uint32_t rows = askedRows_;
            std::vector<uint8_t>& block = *spare_;
            lock.unlock();
            std::string error;
            const bool read = read_here(block, rows, error);
            lock.lock();
            if (state_ == State::Stopped) return;
            if (!read) readError_ = error.empty() ? std::string("read failed") : error;
            state_ = State::Read;
            ready_.notify_one();
            if (!read) return;
        }
    }

    void stop_reader() {
        if (!reader_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = State::Stopped;
        }
        asked_.notify_one();
        reader_.join();
    }

    reader::ImageSource& source_;
    std::vector<uint8_t>* current_;
    std::vector<uint8_t>* spare_ = nullptr;
    std::vector<uint8_t> spareBlock_;
    const uint32_t stride_;
    const uint32_t alphaStride_;
    const uint32_t blockRows_;
    uint32_t left_;  // rows after the current block, the one being read among them
    uint32_t currentRows_;

    std::mutex mutex_;
    std::condition_variable asked_;  // the reader may fill the spare buffer
    std::condition_variable ready_;  // the spare buffer is read, or failed
    State state_ = State::Idle;
    uint32_t askedRows_ = 0;
    std::string readError_;
    std::thread reader_;  // last: started once everything above is set
};

}  // namespace command
