#pragma once
// A request body handed out in reads of at most `step` bytes: a reader of bodies must give the same
// result however the body is cut into reads.
#include <algorithm>
#include <cstring>
#include <string>

#include "http/request.hpp"

namespace ordvena::test {

class TrickleBody final : public http::BodyReader {
public:
  TrickleBody(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  boost::asio::awaitable<std::size_t> read(char* dst, std::size_t capacity) override {
    auto n = std::min({capacity, step_, data_.size() - pos_});
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

}  // namespace ordvena::test
