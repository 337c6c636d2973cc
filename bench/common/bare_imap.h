#pragma once
// The bare IMAP client of the benchmarks: the least a client can do. It writes command lines on
// a net::Stream and reads until the tagged line, stepping over literals and keeping nothing but
// a count of untagged responses. `send` and `finish` split a command so several can be on the
// wire at once.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

#include "net/stream.h"

namespace vrel::bench {

class BareImap {
 public:
  BareImap(const std::string& host, uint16_t port) {
    auto s = net::Stream::connect_tls(host, port, net::Timeouts{});
    if (!s) die("bare connect: " + s.error().message + " " + s.error().diagnostic);
    stream_ = std::move(s).value();
    read_response();  // greeting
  }

  // Sends one command and reads its answer; answers the number of untagged responses.
  size_t run(std::string_view command) {
    send(command);
    return finish();
  }

  // Puts a command on the wire without waiting for its answer.
  void send(std::string_view command) {
    std::string tag = "b" + std::to_string(++tags_);
    std::string line;
    line.reserve(tag.size() + command.size() + 3);
    line.append(tag).append(" ").append(command).append("\r\n");
    if (auto w = stream_.write_all(line); !w) die("bare write: " + w.error().message);
    waiting_.push_back(std::move(tag));
  }

  // Reads the answer of the oldest command sent; answers its number of untagged responses.
  size_t finish() {
    const std::string tag = waiting_.front();
    waiting_.pop_front();
    size_t untagged = 0;
    for (;;) {
      std::string_view first = read_response();
      if (first.size() > tag.size() && first.compare(0, tag.size(), tag) == 0 && first[tag.size()] == ' ') {
        if (first.substr(tag.size() + 1, 2) != "OK") die("bare: " + std::string(first));
        break;
      }
      ++untagged;
    }
    return untagged;
  }

  uint64_t bytes() const { return bytes_; }

 private:
  [[noreturn]] static void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(2);
  }

  // Reads one whole response; answers its first line (valid until the next call).
  std::string_view read_response() {
    read_line();
    first_line_.swap(line_);
    const std::string* line = &first_line_;
    // A line ending in {n} is followed by n bytes of literal and then more of the response.
    for (size_t literal; literal_at_end(*line, literal);) {
      while (literal > 0) {
        if (pos_ == len_) fill();
        const size_t take = std::min(literal, len_ - pos_);
        pos_ += take;
        literal -= take;
      }
      read_line();
      line = &line_;
    }
    return first_line_;
  }

  static bool literal_at_end(const std::string& line, size_t& n) {
    if (line.empty() || line.back() != '}') return false;
    const size_t open = line.rfind('{');
    if (open == std::string::npos || open + 2 > line.size() - 1) return false;
    n = std::strtoul(line.c_str() + open + 1, nullptr, 10);
    return true;
  }

  // The next line into line_, without CR LF.
  void read_line() {
    line_.clear();
    for (;;) {
      if (pos_ == len_) fill();
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      if (!nl) {
        line_.append(start, len_ - pos_);
        pos_ = len_;
        continue;
      }
      const size_t n = static_cast<const char*>(nl) - start;
      line_.append(start, n);
      pos_ += n + 1;
      break;
    }
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  }

  void fill() {
    auto n = stream_.read_some(buf_, sizeof buf_);
    if (!n) die("bare read: " + n.error().message + " " + n.error().diagnostic);
    pos_ = 0;
    len_ = *n;
    bytes_ += *n;
  }

  net::Stream stream_;
  char buf_[64 * 1024];
  size_t pos_ = 0, len_ = 0;
  uint64_t bytes_ = 0;
  uint32_t tags_ = 0;
  std::deque<std::string> waiting_;
  std::string line_, first_line_;
};

}  // namespace vrel::bench
