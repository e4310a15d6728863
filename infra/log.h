// The process logger: one line per entry on standard error, prefixed with local time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "infra/error.h"

namespace infra {

/// One value of a log line, printed in its plain default form.
class LogArg {
  public:
    LogArg(std::string_view s) : text_(s), isInt_(false) {}
    LogArg(const std::string& s) : text_(s), isInt_(false) {}
    LogArg(const char* s) : text_(s ? s : ""), isInt_(false) {}
    LogArg(const Error& e) : text_(e.ok() ? "<nil>" : e.text()), isInt_(false) {}
    LogArg(bool b) : text_(b ? "true" : "false"), isInt_(false) {}
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    LogArg(I v) : text_(std::to_string(v)), isInt_(true) {}

    const std::string& text() const { return text_; }
    bool isInt() const { return isInt_; }

  private:
    std::string text_;
    bool isInt_;
};

/// Formats like the service's log formats: %s a text unchanged, %d an integer in decimal,
/// %v any value in its plain form, %% a percent sign.
std::string format(std::string_view fmt, std::initializer_list<LogArg> args);

/// Writes whole lines to a sink; every line ends with exactly one line break.
/// Lines from several threads never interleave.
class LineWriter {
  public:
    using Sink = std::function<void(std::string_view)>;
    /// Writes to the given file descriptor.
    explicit LineWriter(int fd, bool timePrefix);
    /// Writes to a sink of the caller's (tests capture lines this way).
    LineWriter(Sink sink, bool timePrefix);

    /// Values joined by single blanks.
    template <class... A>
    void println(const A&... args) {
        emit(join({LogArg(args)...}));
    }
    /// A format with %s, %d and %v.
    template <class... A>
    void printf(std::string_view fmt, const A&... args) {
        emit(format(fmt, {LogArg(args)...}));
    }
    /// A text as it stands, without a line break added.
    void print(std::string_view text);
    /// Texts joined by single blanks, as one line (for lines whose parts are chosen at run time).
    void printJoined(const std::vector<std::string>& parts);

  private:
    static std::string join(std::initializer_list<LogArg> args);
    void emit(std::string text);
    void write(const std::string& text);

    Sink sink_;
    bool timePrefix_;
    std::mutex mu_;
};

/// The logger: standard error, each line prefixed with "YYYY/MM/DD HH:MM:SS ".
class Logger : public LineWriter {
  public:
    Logger() : LineWriter(2, true) {}
    explicit Logger(Sink sink) : LineWriter(std::move(sink), true) {}
};

/// The few texts that go to standard output, without a time prefix.
class Printer : public LineWriter {
  public:
    Printer() : LineWriter(1, false) {}
    explicit Printer(Sink sink) : LineWriter(std::move(sink), false) {}
};

/// The most bytes of a payload that one log line shows.
inline constexpr std::size_t kLoggedPayload = 1024;

/// "[110 111]": the byte values of a payload in decimal, as payloads are logged. A payload longer
/// than kLoggedPayload shows its first kLoggedPayload bytes, then " …]" and its full length:
/// "[110 111 … …] (1048576 bytes)".
std::string byteList(std::string_view bytes);

/// A payload logged as text: whole up to kLoggedPayload bytes; a longer one is cut there (at
/// the start of a UTF-8 character) and followed by " … (N bytes)" with its full length.
std::string clipped(std::string_view text);

/// Replaces the value of every "access_token=" query parameter in `text` by "***".
std::string maskAccessToken(std::string_view text);

/// A form of an access token that can be logged without revealing it.
std::string maskToken(std::string_view token);

}  // namespace infra
