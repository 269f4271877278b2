// Builds raw ustar archives byte by byte, so that tests can make entries no
// well-behaved writer would (names with "..", absolute names, empty names,
// links, devices) and gzip them.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tartest {

class TarBuilder {
 public:
  // Writes a header and the data, then zero-pads to the next 512-byte boundary: 5 bytes get 507
  // bytes of padding, 512 bytes get none.
  TarBuilder& File(const std::string& name, const std::string& data, unsigned mode = 0644, long mtime = 1700000000) {
    header(name, '0', mode, data.size(), mtime, "");
    out_ += data;
    out_.append((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  TarBuilder& Dir(const std::string& name, unsigned mode = 0755) {
    header(name, '5', mode, 0, 1700000000, "");
    return *this;
  }
  TarBuilder& Symlink(const std::string& name, const std::string& target) {
    header(name, '2', 0777, 0, 1700000000, target);
    return *this;
  }
  TarBuilder& Hardlink(const std::string& name, const std::string& target) {
    header(name, '1', 0644, 0, 1700000000, target);
    return *this;
  }
  TarBuilder& CharDevice(const std::string& name) {
    header(name, '3', 0666, 0, 1700000000, "");
    return *this;
  }
  TarBuilder& Fifo(const std::string& name) {
    header(name, '6', 0644, 0, 1700000000, "");
    return *this;
  }
  // A regular-file header that claims `size` bytes but carries only `data`.
  TarBuilder& TruncatedFile(const std::string& name, size_t size, const std::string& data) {
    header(name, '0', 0644, size, 1700000000, "");
    out_ += data;
    return *this;
  }
  // end=true appends the two zero blocks that end an archive; Tar(false) leaves them off to model
  // a stream that was cut short.
  std::string Tar(bool end = true) const {
    std::string t = out_;
    if (end) t.append(1024, '\0');
    return t;
  }
  std::string Gzip() const { return GzipBytes(Tar()); }

  // Window bits 15+16 ask zlib for a gzip wrapper rather than a zlib one. The output buffer is
  // deflateBound plus slack, so a single Z_FINISH call must finish the stream, and any other
  // result throws.
  static std::string GzipBytes(const std::string& in) {
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&zs, in.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
  }

 private:
  // Fills a 512-byte ustar header at fixed offsets: name 0, mode 100, uid 108, gid 116, size 124,
  // mtime 136, checksum 148, type 156, link name 157, magic 257 and version 263. Numbers are
  // zero-padded octal followed by a NUL. A 100-byte name fills its field with no NUL.
  void header(const std::string& name, char type, unsigned mode, size_t size, long mtime, const std::string& link) {
    if (name.size() > 100 || link.size() > 100) throw std::runtime_error("name too long for the test builder");
    char h[512];
    std::memset(h, 0, sizeof h);
    std::memcpy(h, name.data(), name.size());
    std::snprintf(h + 100, 8, "%07o", mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011zo", size);
    std::snprintf(h + 136, 12, "%011lo", static_cast<unsigned long>(mtime));
    h[156] = type;
    std::memcpy(h + 157, link.data(), link.size());
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is the byte sum of the header with its own field counted as eight spaces. It is
    // stored as six octal digits, the NUL snprintf adds, and a space.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    out_.append(h, sizeof h);
  }

  std::string out_;
};

}  // namespace tartest
