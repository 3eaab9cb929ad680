#include "server/log_book.h"

#include <algorithm>
#include <deque>
#include <map>

#include "protocol/text.h"
#include "server/request_line.h"

namespace {

using Ms = std::chrono::milliseconds;

// A place's slot in the book and the strings' own parts, rounded up.
constexpr std::size_t PlaceShareBytes = 160;
// Output taken from the front is given back once this much of it has gathered.
constexpr std::size_t CompactBytes = 64 * 1024;

enum class Kind : std::uint8_t { Empty, Request, Line };

struct Place {
    Kind kind = Kind::Empty;
    bool waiting = false;  // a request line waiting for its caller's name
    NetAddress caller;
    std::string text;  // a line of its own; a request's tail until named, then its whole line
    std::vector<std::string> after;
    Ms due{};
    std::size_t bytes = 0;  // PlaceBytes of it, once filled
};

}  // namespace

struct LogBook::State {
    explicit State(const BookLimits& l) : limits(l) {}

    const BookLimits limits;
    std::deque<Place> places;       // from first_place on: not yet gone to the output
    std::uint64_t first_place = 0;  // the number of places.front()
    std::map<NetAddress, std::vector<std::uint64_t>> waiting;  // places waiting, by caller
    std::size_t waiting_bytes = 0;  // PlaceBytes of the filled places in the book
    std::size_t waiting_lines = 0;  // places waiting for a name
    std::uint64_t none_waiting_before = 0;  // no place before this number waits
    bool stopping = false;

    std::string output;             // whole lines with their line ends, from output_front on untaken
    std::size_t output_front = 0;
    std::uint64_t counted = 0;      // lines not kept since the last count line

    std::uint64_t Handed() const { return first_place + places.size(); }

    Place* Fillable(std::uint64_t place) {
        if (place < first_place) {
            return nullptr;
        }
        while (Handed() <= place) {
            places.emplace_back();
        }
        Place& p = places[place - first_place];
        return p.kind == Kind::Empty ? &p : nullptr;
    }

    void Name(Place& p, std::optional<std::string_view> name) {
        p.text = RequestLineText(HostText(name.value_or(UnnamedCaller), p.caller), p.text);
        if (p.waiting) {
            p.waiting = false;
            --waiting_lines;
        }
    }

    // Moves the places at the front that are filled and wait for nothing into the output.
    void MoveOut(std::optional<Ms> now) {
        while (!places.empty()) {
            Place& p = places.front();
            if (p.kind == Kind::Empty) {
                break;
            }
            if (p.waiting) {
                if (!stopping && (!now || *now < p.due)) {
                    break;
                }
                Name(p, std::nullopt);
            }
            Emit(p);
            waiting_bytes -= p.bytes;
            places.pop_front();
            ++first_place;
        }
        if (places.empty()) {
            // Nothing waits: whatever the index still holds names places gone already.
            waiting.clear();
        }
    }

    // While the book holds more than it may, gives the oldest waiting line up: it goes out
    // without its name, and so do the lines behind it up to the next that waits.
    void KeepWithinBound() {
        while (waiting_bytes > limits.waiting_bytes && waiting_lines > 0 && !places.empty() &&
               places.front().kind != Kind::Empty) {
            std::uint64_t place = std::max(none_waiting_before, first_place);
            while (place < Handed() && !places[place - first_place].waiting) {
                ++place;
            }
            none_waiting_before = place;
            if (place == Handed()) {
                return;
            }
            Name(places[place - first_place], std::nullopt);
            MoveOut(std::nullopt);
        }
    }

    void Fill(std::uint64_t place, const NetAddress& caller, std::optional<std::string_view> name, bool wait,
              std::string_view tail, std::vector<std::string> after, Ms now) {
        Place* p = Fillable(place);
        if (p == nullptr) {
            return;
        }
        p->kind = Kind::Request;
        p->caller = caller;
        p->text = std::string(tail);
        p->after = std::move(after);
        if (!wait || stopping) {
            Name(*p, name);
        } else {
            p->waiting = true;
            ++waiting_lines;
            none_waiting_before = std::min(none_waiting_before, place);
            p->due = now + limits.name_wait;
            waiting[caller].push_back(place);
        }
        std::size_t chars = p->text.size();
        for (const std::string& line : p->after) {
            chars += line.size();
        }
        p->bytes = PlaceBytes(chars);
        waiting_bytes += p->bytes;
        KeepWithinBound();
    }

    std::size_t Untaken() const { return output.size() - output_front; }

    void TellCounted() {
        output += NotWrittenLineText(counted);
        output += LineEnd;
        counted = 0;
    }

    // Puts one place's lines into the output, or counts them when it holds too much.
    void Emit(const Place& p) {
        if (counted > 0) {
            if (Untaken() > limits.resume_bytes) {
                ++counted;
                return;
            }
            TellCounted();
        }
        std::size_t size = p.text.size() + LineEnd.size();
        for (const std::string& line : p.after) {
            size += line.size() + LineEnd.size();
        }
        if (Untaken() + size > limits.output_bytes) {
            counted = 1;
            return;
        }
        output += p.text;
        output += LineEnd;
        for (const std::string& line : p.after) {
            output += line;
            output += LineEnd;
        }
    }
};

std::size_t LogBook::PlaceBytes(std::size_t text_chars) {
    return PlaceShareBytes + text_chars;
}

LogBook::LogBook(const BookLimits& limits) : state_(std::make_unique<State>(limits)) {}

LogBook::~LogBook() = default;

void LogBook::Handed(std::uint64_t handed_out) {
    State& s = *state_;
    while (s.Handed() < handed_out) {
        s.places.emplace_back();
    }
}

void LogBook::FillNamed(std::uint64_t place, const NetAddress& caller, std::optional<std::string_view> name,
                        std::string_view tail, std::vector<std::string> after) {
    state_->Fill(place, caller, name, false, tail, std::move(after), Ms(0));
}

void LogBook::FillWaiting(std::uint64_t place, const NetAddress& caller, std::string_view tail,
                          std::vector<std::string> after, Ms now) {
    state_->Fill(place, caller, std::nullopt, true, tail, std::move(after), now);
}

void LogBook::FillLine(std::uint64_t place, std::string text) {
    State& s = *state_;
    Place* p = s.Fillable(place);
    if (p == nullptr) {
        return;
    }
    p->kind = Kind::Line;
    p->text = std::move(text);
    p->bytes = PlaceBytes(p->text.size());
    s.waiting_bytes += p->bytes;
    s.KeepWithinBound();
}

void LogBook::Named(const NetAddress& caller, std::optional<std::string_view> name) {
    State& s = *state_;
    const auto found = s.waiting.find(caller);
    if (found == s.waiting.end()) {
        return;
    }
    for (const std::uint64_t place : found->second) {
        if (place >= s.first_place) {
            Place& p = s.places[place - s.first_place];
            if (p.waiting) {
                s.Name(p, name);
            }
        }
    }
    s.waiting.erase(found);
}

void LogBook::Stop() {
    state_->stopping = true;
}

void LogBook::Advance(Ms now) {
    state_->MoveOut(now);
}

std::string_view LogBook::NextPiece(std::size_t most) const {
    const State& s = *state_;
    std::string_view piece(s.output.data() + s.output_front, std::min(most, s.Untaken()));
    if (piece.size() < s.Untaken()) {
        const std::size_t end = piece.rfind(LineEnd);
        if (end != std::string_view::npos) {
            piece = piece.substr(0, end + LineEnd.size());
        }
    }
    return piece;
}

void LogBook::Written(std::size_t bytes) {
    State& s = *state_;
    s.output_front += std::min(bytes, s.Untaken());
    if (s.output_front == s.output.size()) {
        s.output.clear();
        s.output_front = 0;
        if (s.output.capacity() > CompactBytes) {
            s.output.shrink_to_fit();
        }
    } else if (s.output_front >= CompactBytes && s.output_front * 2 >= s.output.size()) {
        s.output.erase(0, s.output_front);
        s.output_front = 0;
    }
    if (s.counted > 0 && s.Untaken() <= s.limits.resume_bytes) {
        s.TellCounted();
    }
}

std::optional<Ms> LogBook::NextDeadline() const {
    const State& s = *state_;
    if (s.stopping || s.places.empty() || !s.places.front().waiting) {
        return std::nullopt;
    }
    return s.places.front().due;
}

bool LogBook::Finished() const {
    const State& s = *state_;
    return s.stopping && s.places.empty() && s.Untaken() == 0 && s.counted == 0;
}

std::size_t LogBook::WaitingBytes() const {
    return state_->waiting_bytes;
}

std::size_t LogBook::OutputBytes() const {
    return state_->Untaken();
}

std::uint64_t LogBook::Counted() const {
    return state_->counted;
}
