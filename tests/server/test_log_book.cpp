// The book of places, one table of cases on an injected clock: lines in place order, a line
// waiting for its name until its deadline, the bound on what waits, the stop, and the output
// held up to its bound and counted beyond it, the count written in the lines' place.
#include "server/log_book.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/request_line.h"
#include "tests/server/address_from_text.h"

namespace {

using Ms = std::chrono::milliseconds;

// Replays scripted cases against a LogBook and compares what its output received with the text
// expected. Small builder functions turn each call into a Step, the Cases table strings the steps
// together, and the first test dispatches on the step's op to one call on the book. The book and
// the text taken from it live for a whole case, so each step depends on those before it. Time
// comes only from the numbers in the steps. The second test skips the script and checks directly
// how the output is cut into pieces.
enum class Op { Hand, Named, Waiting, Line, Name, Stop, Advance, Take, Expect };

struct Step {
    Op op;
    int ms = 0;
    std::uint64_t place = 0;              // Hand: handed out in all; fills: the place
    std::string address;                  // fills and Name
    std::optional<std::string> name;      // Named, Name: the name (nullopt: none)
    // Line text carries no line end; the book adds it, so "first" is expected back as "first\r\n".
    std::string text;                     // Line; Expect: everything the output took so far
    std::vector<std::string> after;       // fills
    std::size_t bytes = 0;                // Take: what the output takes now (SIZE_MAX: all)
    std::uint64_t counted = 0;            // Expect
    std::optional<int> deadline;          // Expect
    bool finished = false;                // Expect
};

// A running total, not an index: Hand(2) opens places 0 and 1.
Step Hand(std::uint64_t handed) { Step step; step.op = Op::Hand; step.place = handed; return step; }
Step Named(std::uint64_t place, std::string address, std::optional<std::string> name,
           std::vector<std::string> after = {}) {
    Step step; step.op = Op::Named; step.place = place; step.address = std::move(address); step.name = std::move(name); step.after = std::move(after); return step;
}
// The name's wait runs from ms: with the 5000 ms limit, Waiting(10, 1, ...) falls due at 5010.
Step Waiting(int ms, std::uint64_t place, std::string address) {
    Step step; step.op = Op::Waiting; step.ms = ms; step.place = place; step.address = std::move(address); return step;
}
Step Line(std::uint64_t place, std::string text) { Step step; step.op = Op::Line; step.place = place; step.text = std::move(text); return step; }
Step Name(std::string address, std::optional<std::string> name) {
    Step step; step.op = Op::Name; step.address = std::move(address); step.name = std::move(name); return step;
}
Step Stop() { Step step; step.op = Op::Stop; return step; }
// The time is absolute, not a step forward: Advance(4999) followed by Advance(5000) moves the
// clock by one millisecond. A deadline is met at its own instant, so a line due at 5000 goes out
// at 5000, while one due at 5010 still waits at 5009.
Step Advance(int ms) { Step step; step.op = Op::Advance; step.ms = ms; return step; }
Step Take(std::size_t bytes = SIZE_MAX) { Step step; step.op = Op::Take; step.bytes = bytes; return step; }
// The defaults are checked too: a bare Expect(text) also asserts that nothing is counted, no
// deadline is pending and the book is not finished.
Step Expect(std::string written, std::uint64_t counted = 0, std::optional<int> deadline = std::nullopt,
            bool finished = false) {
    Step step; step.op = Op::Expect; step.text = std::move(written); step.counted = counted; step.deadline = deadline; step.finished = finished; return step;
}

// Lines as the output gets them, for the addresses the cases use.
const std::string A = "TCP: request from alpha (010.000.000.005) - ok\r\n";
const std::string A0 = "TCP: request from hostname not found (010.000.000.005) - ok\r\n";
const std::string B = "TCP: request from beta (010.000.001.006) - ok\r\n";
const std::string B0 = "TCP: request from hostname not found (010.000.001.006) - ok\r\n";
const std::string Shut = "Socket shutdown failed - rc: -1\r\n";
// The wording stays plural for one line as well, so Count(1) starts "1 request lines".
std::string Count(int n) { return std::to_string(n) + " request lines not written - output full\r\n"; }

constexpr BookLimits Limits{.name_wait = Ms(5000),
                            .waiting_bytes = 1 << 20,
                            .output_bytes = 1 << 20,
                            .resume_bytes = 1 << 19};

struct Case {
    const char* name;
    std::vector<Step> steps;
    BookLimits limits = Limits;
};

// Room in the output for two of the lines above and a count line, not three lines; lines
// taken again once one of them has gone. Room for the shares of two filled places while they
// wait.
const BookLimits TwoLines{.name_wait = Ms(5000),
                          .waiting_bytes = 1 << 20,
                          .output_bytes = 2 * A0.size() + 50,
                          .resume_bytes = A0.size()};
// Place 2, filled at 1 ms, goes over this bound, so place 0 leaves nameless long before its
// deadline of 5000, and place 1 keeps waiting with its own.
const BookLimits TwoWaiting{.name_wait = Ms(5000),
                            .waiting_bytes = 2 * LogBook::PlaceBytes(5),
                            .output_bytes = 1 << 20,
                            .resume_bytes = 1 << 19};

// Must stay below the strings and limits it copies, since these are initialised from top to
// bottom. The arithmetic with TwoLines: A0 is 61 bytes, so the bound is 172 and the resume mark
// 61. Four A0 lines come to 244, so two are kept (122) and two counted. Taking 60 bytes leaves 62,
// still above the mark, and the next line is counted as the third. One more byte leaves 61, and
// the 43-byte count line goes in, followed by B0: 61 + 43 + 61 = 165, within the bound.
const Case Cases[] = {
    {"a line waits for its name, and the next waits behind it though named",
     {Hand(2), Waiting(0, 0, "10.0.0.5"), Named(1, "10.0.1.6", "beta"), Advance(1), Take(), Expect("", 0, 5000),
      Name("10.0.0.5", "alpha"), Advance(2), Take(), Expect(A + B)}},
    {"a line whose name has not come by its deadline goes out without it; a late name changes nothing",
     {Hand(2), Waiting(0, 0, "10.0.0.5"), Waiting(10, 1, "10.0.1.6"), Advance(4999), Take(), Expect("", 0, 5000),
      Advance(5000), Take(), Expect(A0, 0, 5010), Name("10.0.0.5", "alpha"), Advance(5009), Take(), Expect(A0, 0, 5010),
      Advance(5010), Take(), Expect(A0 + B0)}},
    {"one name serves every line waiting for that caller",
     {Hand(3), Waiting(0, 0, "10.0.0.5"), Waiting(1, 1, "10.0.0.5"), Waiting(2, 2, "10.0.1.6"),
      Name("10.0.0.5", "alpha"), Advance(3), Take(), Expect(A + A, 0, 5002), Name("10.0.1.6", std::nullopt),
      Advance(4), Take(), Expect(A + A + B0)}},
    {"lines of their own, and lines below a request, keep their place",
     {Hand(3), Line(0, "first"), Named(1, "10.0.0.5", "alpha", {"Socket shutdown failed - rc: -1"}), Line(2, "last"),
      Advance(0), Take(), Expect("first\r\n" + A + Shut + "last\r\n")}},
    {"a place filled out of order waits for the one before it; a place is filled once",
     {Hand(2), Line(1, "second"), Advance(0), Take(), Expect(""), Line(0, "first"), Line(0, "again"),
      Advance(0), Take(), Expect("first\r\nsecond\r\n")}},
    {"more waiting than the bound: the oldest goes out without its name, the newest waits",
     {Hand(3), Waiting(0, 0, "10.0.0.5"), Waiting(0, 1, "10.0.0.5"), Advance(0), Take(), Expect("", 0, 5000),
      Waiting(1, 2, "10.0.1.6"), Advance(1), Take(), Expect(A0, 0, 5000), Name("10.0.0.5", "alpha"), Advance(2),
      Take(), Expect(A0 + A, 0, 5001)},
     TwoWaiting},
    {"a stop makes every waiting line due without its name, and finishes once all is out",
     {Hand(3), Waiting(0, 0, "10.0.0.5"), Line(1, "close"), Stop(), Advance(1), Take(), Expect(A0 + "close\r\n"),
      Waiting(2, 2, "10.0.1.6"), Advance(2), Expect(A0 + "close\r\n"), Take(), Expect(A0 + "close\r\n" + B0, 0,
      std::nullopt, true)}},
    {"a stop waits for the places handed out and for the output to take everything",
     {Hand(2), Named(0, "10.0.0.5", "alpha"), Stop(), Advance(0), Expect("", 0, std::nullopt, false), Take(),
      Expect(A), Named(1, "10.0.0.5", "alpha"), Advance(1), Take(10), Expect(A + A.substr(0, 10)),
      Take(), Expect(A + A, 0, std::nullopt, true)}},
    {"an output that takes part of a line keeps the rest, which goes first",
     {Hand(2), Named(0, "10.0.0.5", "alpha"), Advance(0), Take(7), Named(1, "10.0.1.6", "beta"), Advance(1),
      Take(), Expect(A + B)}},
    {"beyond the output's bound lines are counted, and the count stands in their place once it takes lines again",
     {Hand(6), Named(0, "10.0.0.5", std::nullopt), Named(1, "10.0.0.5", std::nullopt), Named(2, "10.0.0.5", std::nullopt),
      Named(3, "10.0.0.5", std::nullopt), Advance(0), Expect("", 2),
      // Nothing is kept while the output holds more than the resume mark, a line included.
      Take(A0.size() - 1), Named(4, "10.0.1.6", std::nullopt), Advance(1), Expect(A0.substr(0, A0.size() - 1), 3),
      Take(1), Expect(A0, 0), Named(5, "10.0.1.6", std::nullopt), Advance(2), Take(),
      Expect(A0 + A0 + Count(3) + B0)},
     TwoLines},
    {"a count is told once the output has room, also when no line comes after it",
     {Hand(3), Named(0, "10.0.0.5", std::nullopt), Named(1, "10.0.0.5", std::nullopt), Named(2, "10.0.0.5", std::nullopt),
      Advance(0), Expect("", 1), Take(), Expect(A0 + A0 + Count(1)), Stop(), Advance(1),
      Expect(A0 + A0 + Count(1), 0, std::nullopt, true)},
     TwoLines},
    {"a stop is not finished while a count waits for room",
     {Hand(3), Named(0, "10.0.0.5", std::nullopt), Named(1, "10.0.0.5", std::nullopt), Named(2, "10.0.0.5", std::nullopt),
      Stop(), Advance(0), Expect("", 1, std::nullopt, false), Take(A0.size()), Expect(A0, 0, std::nullopt, false),
      Take(), Expect(A0 + A0 + Count(1), 0, std::nullopt, true)},
     TwoLines},
};

TEST(LogBook, Cases) {
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        LogBook book(c.limits);
        // Never cleared within a case, so every Expect gives the whole output since the case
        // began, not just the latest take.
        std::string written;
        int index = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(index++));
            switch (step.op) {
            case Op::Hand:
                book.Handed(step.place);
                break;
            case Op::Named:
                // Op::Named fills a place whose name is already known; Op::Name, further down,
                // calls book.Named to answer lines that are already waiting.
                book.FillNamed(step.place, Address(step.address), step.name, " - ok", step.after);
                break;
            case Op::Waiting:
                book.FillWaiting(step.place, Address(step.address), " - ok", step.after, Ms(step.ms));
                break;
            case Op::Line:
                book.FillLine(step.place, step.text);
                break;
            case Op::Name:
                book.Named(Address(step.address), step.name);
                break;
            case Op::Stop:
                // Places handed out earlier can still be filled after this; one filled as waiting
                // then goes out without its name at the next Advance.
                book.Stop();
                break;
            case Op::Advance:
                book.Advance(Ms(step.ms));
                break;
            // The braces keep left out of the later case; without them the jump to that label
            // would pass its initialisation and not compile.
            case Op::Take: {
                std::size_t left = step.bytes;
                // Asks again until the allowance is used up or the book has nothing to give.
                // Take(10) on a 48-byte line yields its first 10 bytes, and the next take starts
                // at the eleventh. The subtraction relies on no piece being longer than asked, as
                // left is unsigned and would wrap. The piece is a view, so it is copied before the
                // book is told that its bytes are gone.
                for (std::string_view piece = book.NextPiece(left); left > 0 && !piece.empty();
                     piece = book.NextPiece(left)) {
                    written += piece;
                    left -= piece.size();
                    book.Written(piece.size());
                }
                break;
            }
            // Has to remain the last case, or get braces, because deadline is initialised in it.
            // The checks do not abort, so one wrong step still lets the rest of the case run.
            case Op::Expect:
                EXPECT_EQ(written, step.text);
                EXPECT_EQ(book.Counted(), step.counted);
                const std::optional<Ms> deadline = book.NextDeadline();
                // Compared as optionals, so having no deadline differs from having one at 0 ms.
                EXPECT_EQ(deadline ? std::optional<int>(static_cast<int>(deadline->count())) : std::nullopt,
                          step.deadline);
                EXPECT_EQ(book.Finished(), step.finished);
                break;
            }
        }
    }
}

// A piece ends with a line end where one lies within it, so a pipe never gets a torn line,
// and is never longer than asked.
TEST(LogBook, PiecesAreWholeLinesOfAtMostTheSizeAsked) {
    LogBook book(Limits);
    book.Handed(100);
    for (std::uint64_t place = 0; place < 100; ++place) {
        // Lengths run from 10 to 46, or 12 to 48 bytes with the line end, so line ends fall at
        // uneven distances from the 256-byte limit. All 100 lines come to 2857 bytes, far below
        // the output's bound, so none is counted instead of written.
        book.FillLine(place, std::string(10 + place % 37, 'x'));
    }
    book.Advance(Ms(0));
    std::string written;
    // Reporting each piece through Written is what moves the book on to the following bytes, and
    // so brings the loop to its empty piece.
    for (std::string_view piece = book.NextPiece(256); !piece.empty(); piece = book.NextPiece(256)) {
        EXPECT_LE(piece.size(), 256u);
        // Holds for each piece only because the longest line, 48 bytes, fits within 256; a smaller
        // limit could cut inside a line.
        EXPECT_TRUE(piece.ends_with("\r\n")) << piece;
        written += piece;
        book.Written(piece.size());
    }
    std::string expected;
    for (std::uint64_t place = 0; place < 100; ++place) {
        expected += std::string(10 + place % 37, 'x') + "\r\n";
    }
    // Joined together, the pieces must give every line once and in place order, which the checks
    // on single pieces cannot show.
    EXPECT_EQ(written, expected);
    EXPECT_EQ(book.OutputBytes(), 0u);
}

}  // namespace
