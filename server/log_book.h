#pragma once
// The book of the log's places: one place per request (or line of its own) in accept order,
// each filled once its caller is answered, its request line waiting for the caller's name
// until a deadline; then the lines in place order, held until the output takes them, and
// counted in their place when it cannot. Pure: no threads, no clock of its own (every call
// that needs the time is given it, milliseconds on a steady clock).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "socket/address.h"

struct BookLimits {
    std::chrono::milliseconds name_wait;  // a request line waits this long for its caller's name
    std::size_t waiting_bytes;  // places filled and not yet due, at most (PlaceBytes); beyond, the
                                // oldest waiting line goes out without its name
    std::size_t output_bytes;   // lines the output has not taken, at most; beyond, lines are counted
    std::size_t resume_bytes;   // while counting, lines are kept again once no more than this is untaken
};

class LogBook {
public:
    // The memory a filled place takes in the book, as waiting_bytes counts it, for the
    // characters of its texts: the texts and a fixed share for the place.
    static std::size_t PlaceBytes(std::size_t text_chars);

    explicit LogBook(const BookLimits& limits);
    ~LogBook();
    LogBook(const LogBook&) = delete;
    LogBook& operator=(const LogBook&) = delete;

    // Places 0 to handed_out - 1 have been handed out, to be filled in that order or any.
    void Handed(std::uint64_t handed_out);
    // Fills a handed-out place with a request line for caller: "TCP: request from ", the host
    // text of name (nullopt: "hostname not found") and caller, tail; then the lines of after,
    // each on its own. A place filled already, or written, is left as it is.
    void FillNamed(std::uint64_t place, const NetAddress& caller, std::optional<std::string_view> name,
                   std::string_view tail, std::vector<std::string> after);
    // The same, the line waiting for Named until now + name_wait at the latest (not waiting
    // once stopped).
    void FillWaiting(std::uint64_t place, const NetAddress& caller, std::string_view tail,
                     std::vector<std::string> after, std::chrono::milliseconds now);
    // Fills a handed-out place with a line of its own, due at once.
    void FillLine(std::uint64_t place, std::string text);
    // The lines waiting for caller's name get name, or none ("hostname not found") for nullopt.
    void Named(const NetAddress& caller, std::optional<std::string_view> name);
    // No more places will be handed out: every line waiting for a name is due at once, without it.
    void Stop();
    // Moves the lines due at now into the output, in place order, as far as every place
    // before them is filled: counted instead while the output holds too much.
    void Advance(std::chrono::milliseconds now);

    // The untaken output from its front: at most `most` bytes, ending with a line end where
    // one lies within them.
    std::string_view NextPiece(std::size_t most) const;
    // The output took the first `bytes` of NextPiece.
    void Written(std::size_t bytes);

    // The deadline of the first line that waits for a name, or nullopt (none, or stopped).
    std::optional<std::chrono::milliseconds> NextDeadline() const;
    // Stopped, every place handed out is filled and has gone to the output (or been counted),
    // and the output has taken everything, a count of lines not written included.
    bool Finished() const;
    // The bytes of filled places not yet due (PlaceBytes); untaken output bytes; lines
    // counted and not yet told.
    std::size_t WaitingBytes() const;
    std::size_t OutputBytes() const;
    std::uint64_t Counted() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};
