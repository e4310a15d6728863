/*
 * Turns values into text and hands finished lines to a sink, and prepares payloads and tokens for
 * logging. println() joins its values and printf() runs them through format(); both results, like
 * that of printJoined(), go to emit(), which adds the time stamp and line break. write() is the
 * common end of the path, where a mutex admits one sink call at a time. byteList(), clipped() and
 * the mask functions stand apart: they return strings for callers to log.
 */
#include "infra/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace infra {

// Arguments are taken in order, one per verb except %%. Too few leave a mark in the text, so "%d
// of %d" with 3 alone gives "3 of %!d(MISSING)"; surplus ones are ignored.
std::string format(std::string_view fmt, std::initializer_list<LogArg> args) {
    std::string out;
    out.reserve(fmt.size() + 32);
    auto next = args.begin();
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%' || i + 1 == fmt.size()) {
            out += c;
            continue;
        }
        char verb = fmt[++i];
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (next == args.end()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        const LogArg& a = *next++;
        if (verb == 'd' && !a.isInt()) {
            out += "%!d(string=" + a.text() + ")";
        } else {
            out += a.text();
        }
    }
    return out;
}

LineWriter::LineWriter(int fd, bool timePrefix)
    : sink_([fd](std::string_view s) {
          // write() may take only part of the bytes, so the rest is tried again. Any error but an
          // interrupted call drops what is left of the text.
          while (!s.empty()) {
              ssize_t n = ::write(fd, s.data(), s.size());
              if (n < 0 && errno == EINTR) continue;
              if (n <= 0) return;
              s.remove_prefix(static_cast<size_t>(n));
          }
      }),
      timePrefix_(timePrefix) {}

LineWriter::LineWriter(Sink sink, bool timePrefix)
    : sink_(std::move(sink)), timePrefix_(timePrefix) {}

std::string LineWriter::join(std::initializer_list<LogArg> args) {
    std::string out;
    bool first = true;
    for (const auto& a : args) {
        if (!first) out += ' ';
        out += a.text();
        first = false;
    }
    return out;
}

void LineWriter::emit(std::string text) {
    std::string line;
    if (timePrefix_) {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
        line = buf;
    }
    line += text;
    if (line.empty() || line.back() != '\n') line += '\n';
    write(line);
}

void LineWriter::printJoined(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ' ';
        out += parts[i];
    }
    emit(std::move(out));
}

// Without the time prefix the text reaches the sink unchanged; with it, emit() adds the stamp and
// any missing line break.
void LineWriter::print(std::string_view text) {
    std::string t(text);
    if (timePrefix_) {
        emit(std::move(t));
        return;
    }
    write(t);
}

// The lock is held during the sink call, so a sink must not write to this same LineWriter.
void LineWriter::write(const std::string& text) {
    std::lock_guard lk(mu_);
    sink_(text);
}

std::string byteList(std::string_view bytes) {
    const size_t shown = std::min(bytes.size(), kLoggedPayload);
    std::string out = "[";
    out.reserve(shown * 4 + 32);
    for (size_t i = 0; i < shown; ++i) {
        if (i) out += ' ';
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    if (shown < bytes.size()) {
        out += " …] (" + std::to_string(bytes.size()) + " bytes)";
        return out;
    }
    out += ']';
    return out;
}

std::string clipped(std::string_view text) {
    if (text.size() <= kLoggedPayload) return std::string(text);
    // The text is longer than the limit here, so text[cut] exists. If a three-byte character
    // starts at 1023, the loop steps back from 1024 to 1023.
    size_t cut = kLoggedPayload;
    // Back to the first byte of a UTF-8 sequence, so that no character is split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 &&
           kLoggedPayload - cut < 3) {
        --cut;
    }
    return std::string(text.substr(0, cut)) + " … (" + std::to_string(text.size()) + " bytes)";
}

// Copies up to and including each key, then skips the value up to a delimiter, which stays:
// "?access_token=abc&x=1" gives "?access_token=***&x=1".
std::string maskAccessToken(std::string_view text) {
    static constexpr std::string_view key = "access_token=";
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (true) {
        size_t at = text.find(key, pos);
        if (at == std::string_view::npos) break;
        at += key.size();
        out.append(text.substr(pos, at - pos));
        size_t end = at;
        while (end < text.size()) {
            char c = text[end];
            if (c == '&' || c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\n' ||
                c == '\r' || c == '#')
                break;
            ++end;
        }
        out += "***";
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

std::string maskToken(std::string_view token) {
    // Only the length is shown: enough to tell an empty token from a new one in the log,
    // nothing that helps to guess it.
    return "***(" + std::to_string(token.size()) + " chars)";
}

}  // namespace infra
