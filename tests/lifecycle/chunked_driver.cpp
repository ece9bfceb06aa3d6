#include "lifecycle/chunked_driver.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

namespace hktest {
namespace {

// Bytes after the room of every call that must stay untouched.
constexpr unsigned kGuardBytes = 16;
// A call that keeps making no progress gets at most this much room before
// the driver gives up and reports a stall.
constexpr unsigned kMaxStallRoom = 1u << 16;
// E2BIG calls in a row that take no input: more than this is a converter
// that writes something and fails again, over and over.
constexpr unsigned kMaxE2bigWithoutInput = 64;

struct CallResult {
    unsigned result = 0;
    int error = 0;
    unsigned consumed = 0;
    unsigned written = 0;
};

class Driver {
public:
    Driver(ConvertFn fn, void *handle, std::string_view input, const ChunkPlan &plan)
        : fn_(fn), handle_(handle), input_(input), plan_(plan), rng_(plan.seed) {}

    ChunkedRun run() {
        convert();
        if (plan_.flush_at_end) flush();
        check_residue();
        return std::move(run_);
    }

private:
    unsigned ample_room() const {
        return static_cast<unsigned>(std::max<std::size_t>(input_.size() * 64, 4096));
    }
    unsigned below_or_equal(unsigned limit) { return static_cast<unsigned>(rng_() % (limit + 1u)); }
    unsigned next_piece() { return 1 + below_or_equal(std::max(plan_.max_input_piece, 1u) - 1); }
    unsigned next_room(unsigned stalled_room) {
        if (plan_.whole) return std::max(ample_room(), stalled_room);
        return stalled_room != 0 ? stalled_room : below_or_equal(plan_.max_output_room);
    }
    void extend_window() {
        avail_ = std::min(input_.size(), avail_ + next_piece());
    }

    void fault(const char *what, unsigned room) {
        char line[256];
        std::snprintf(line, sizeof line, "call %u (input at %zu of %zu, window %zu, room %u): %s",
                      run_.calls, pos_, input_.size(), avail_ - pos_, room, what);
        run_.faults.emplace_back(line);
    }

    // One call with the given room; a flush when flush is set (through a
    // null input pointer or a pointer to a null position, by the coin).
    CallResult call(bool flush, unsigned room) {
        std::vector<char> buf(room + kGuardBytes, static_cast<char>(plan_.canary));
        char *op = buf.data();
        unsigned left = room;
        const std::size_t window = avail_ - pos_;
        const char *ip = flush ? nullptr : input_.data() + pos_;
        unsigned inleft = static_cast<unsigned>(flush ? 0 : window);

        errno = 0;
        CallResult c;
        if (flush && (rng_() & 1u))
            c.result = fn_(handle_, nullptr, nullptr, &op, &left);
        else
            c.result = fn_(handle_, &ip, &inleft, &op, &left);
        c.error = c.result == ICV_ERROR ? errno : 0;
        ++run_.calls;

        if (left > room) {
            fault("the free count grew", room);
            left = room;
        }
        c.written = room - left;
        if (op != buf.data() + c.written) fault("output position and free count disagree", room);
        if (flush) {
            if (ip != nullptr) fault("a flush moved the input position", room);
        } else {
            if (inleft > window) {
                fault("the unread count grew", room);
                inleft = static_cast<unsigned>(window);
            }
            c.consumed = static_cast<unsigned>(window) - inleft;
            if (ip != input_.data() + pos_ + c.consumed)
                fault("input position and unread count disagree", room);
        }

        for (unsigned i = room; i < room + kGuardBytes; ++i) {
            if (static_cast<unsigned char>(buf[i]) != plan_.canary) {
                fault("wrote past the room it was given", room);
                break;
            }
        }
        // Between the reported bytes and the end of the room: only a call
        // that failed may leave something there, the start of the character
        // it rolled back, and that must be what the character becomes.
        for (unsigned i = c.written; i < room; ++i) {
            const auto b = static_cast<unsigned char>(buf[i]);
            if (b == plan_.canary) continue;
            if (plan_.allow_rollback_residue && c.error != 0) {
                residue_.emplace_back(run_.outcome.output.size() + i, b);
            } else {
                fault("changed output bytes beyond the count it reported", room);
                break;
            }
        }
        run_.outcome.output.append(buf.data(), c.written);

        if (c.error == E2BIG && plan_.max_char_output != 0 && left >= plan_.max_char_output)
            fault("E2BIG with room for any character left", room);
        if (c.error == EINVAL && plan_.max_char_input != 0 && inleft >= plan_.max_char_input)
            fault("EINVAL with enough unread input for a whole character", room);
        return c;
    }

    void convert() {
        if (plan_.whole || plan_.whole_input) avail_ = input_.size();
        unsigned stalled_room = 0;
        unsigned e2big_without_input = 0;
        for (;;) {
            if (pos_ == avail_ && avail_ < input_.size()) extend_window();
            const unsigned room = next_room(stalled_room);
            const CallResult c = call(false, room);
            pos_ += c.consumed;
            e2big_without_input = c.consumed > 0 ? 0 : e2big_without_input;
            run_.outcome.result = c.result;
            run_.outcome.error = c.error;
            if (c.result != ICV_ERROR) {
                if (pos_ < avail_) {
                    fault("succeeded with input left unread", room);
                    break;
                }
                if (avail_ == input_.size()) break;
                stalled_room = 0;
                continue;
            }
            const bool progress = c.consumed > 0 || c.written > 0;
            if (c.error == E2BIG) {
                ++run_.e2big_calls;
                if (c.consumed == 0 && ++e2big_without_input > kMaxE2bigWithoutInput) {
                    fault("E2BIG again and again without taking input", room);
                    break;
                }
                if (progress) {
                    stalled_room = 0;
                } else {
                    stalled_room = std::max(1u, room * 2);
                    if (stalled_room > kMaxStallRoom) {
                        fault("E2BIG again and again without progress", room);
                        break;
                    }
                }
                continue;
            }
            if (c.error == EINVAL && avail_ < input_.size()) {
                // The character is cut by the end of this piece: carry its
                // bytes into the next call together with the next piece.
                ++run_.carried;
                extend_window();
                stalled_room = 0;
                continue;
            }
            break;  // EILSEQ, EINVAL at the very end, or anything else
        }
        run_.outcome.consumed = pos_;
    }

    void flush() {
        unsigned stalled_room = 0;
        for (unsigned round = 0;; ++round) {
            if (round > kMaxE2bigWithoutInput) {
                fault("flush: E2BIG again and again", 0);
                return;
            }
            const unsigned room = next_room(stalled_room);
            const CallResult c = call(true, room);
            if (c.result != ICV_ERROR) return;
            if (c.error != E2BIG) {
                fault("flush failed with an error other than E2BIG", room);
                return;
            }
            if (c.written > 0) {
                stalled_room = 0;
            } else {
                stalled_room = std::max(1u, room * 2);
                if (stalled_room > kMaxStallRoom) {
                    fault("flush: E2BIG again and again without progress", room);
                    return;
                }
            }
        }
    }

    void check_residue() {
        const std::string &out = run_.outcome.output;
        for (const auto &[offset, byte] : residue_) {
            if (offset < out.size() && static_cast<unsigned char>(out[offset]) == byte) continue;
            char line[160];
            std::snprintf(line, sizeof line,
                          "a failed call left byte %02X at output offset %zu, which ends up %s", byte,
                          offset, offset < out.size() ? "different" : "beyond the output");
            run_.faults.emplace_back(line);
        }
    }

    ConvertFn fn_;
    void *handle_;
    std::string_view input_;
    const ChunkPlan &plan_;
    std::mt19937 rng_;
    ChunkedRun run_;
    std::size_t pos_ = 0;    // input taken so far
    std::size_t avail_ = 0;  // input made available so far
    std::vector<std::pair<std::size_t, unsigned char>> residue_;
};

}  // namespace

ChunkedRun convert_chunked(ConvertFn fn, void *handle, std::string_view input,
                           const ChunkPlan &plan) {
    return Driver(fn, handle, input, plan).run();
}

ChunkPlan whole_plan(const ChunkPlan &like) {
    ChunkPlan p = like;
    p.whole = true;
    return p;
}

}  // namespace hktest
