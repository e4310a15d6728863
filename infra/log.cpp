#include "infra/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace infra {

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

void LineWriter::print(std::string_view text) {
    std::string t(text);
    if (timePrefix_) {
        emit(std::move(t));
        return;
    }
    write(t);
}

void LineWriter::write(const std::string& text) {
    std::lock_guard lk(mu_);
    sink_(text);
}

std::string byteList(std::string_view bytes) {
    std::string out = "[";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    out += ']';
    return out;
}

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
