// One side of a server's zlib stream for the RFB tests: each chunk ends with a sync flush, as
// servers send each rectangle's part.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <span>
#include <vector>

namespace remote::rfb::testing {

class Deflater {
  public:
    explicit Deflater(int level = 6) { deflateInit(&z_, level); }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    std::vector<std::uint8_t> chunk(std::span<const std::uint8_t> input) {
        std::vector<std::uint8_t> out(deflateBound(&z_, input.size()) + 64);
        z_.next_in = const_cast<Bytef*>(input.data());
        z_.avail_in = static_cast<uInt>(input.size());
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(out.size());
        deflate(&z_, Z_SYNC_FLUSH);
        return {out.data(), z_.next_out};
    }

  private:
    z_stream z_{};
};

}  // namespace remote::rfb::testing
